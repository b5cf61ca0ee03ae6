// A client command held by the messages that carry one to the backend and the sensors,
// so that the files that only pass those messages along need not read the commands'
// definitions (wire/command.h), and an edit of them compiles again only the files that
// use commands.
#pragma once

#include <memory>

#include "wire/command_fwd.h"

namespace vesk_core::wire {

// A command by value: a copy owns a copy of the command. A moved-from box holds none
// until it is assigned to.
class CommandBox {
 public:
  CommandBox();  // CloseDevices, as a default Command
  CommandBox(Command command);  // implicit, as the command it holds
  // One of the commands, as Command takes it (where wire/command.h is included; Whole
  // is Command, named through the template so that it need be complete only there).
  template <OneCommand C, class Whole = Command>
  CommandBox(C&& command) : CommandBox(Whole(static_cast<C&&>(command))) {}
  CommandBox(const CommandBox& other);
  CommandBox(CommandBox&& other) noexcept;
  CommandBox& operator=(const CommandBox& other);
  CommandBox& operator=(CommandBox&& other) noexcept;
  ~CommandBox();

  const Command& get() const { return *command_; }
  Command& get() { return *command_; }

  bool operator==(const CommandBox& other) const;

 private:
  std::unique_ptr<Command> command_;
};

}  // namespace vesk_core::wire
