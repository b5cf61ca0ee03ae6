/*
 * Defines CommandBox's members here, where Command is complete, as its unique_ptr needs in order
 * to create, copy and destroy one; a copy allocates a new Command, while a move hands over the
 * pointer.
 */
#include "wire/command_box.h"

#include <utility>

#include "wire/command.h"

namespace vesk_core::wire {

CommandBox::CommandBox() : command_(std::make_unique<Command>()) {}
CommandBox::CommandBox(Command command) : command_(std::make_unique<Command>(std::move(command))) {}
CommandBox::CommandBox(const CommandBox& other)
    : command_(other.command_ ? std::make_unique<Command>(*other.command_) : nullptr) {}
CommandBox::CommandBox(CommandBox&& other) noexcept = default;
CommandBox& CommandBox::operator=(const CommandBox& other) {
  if (this != &other) command_ = other.command_ ? std::make_unique<Command>(*other.command_) : nullptr;
  return *this;
}
CommandBox& CommandBox::operator=(CommandBox&& other) noexcept = default;
CommandBox::~CommandBox() = default;

bool CommandBox::operator==(const CommandBox& other) const {
  // Two empty boxes are equal and an empty one never equals a full one; values are compared only
  // when both pointers can be dereferenced.
  if (!command_ || !other.command_) return command_ == other.command_;
  return *command_ == *other.command_;
}

}  // namespace vesk_core::wire
