// The sensor backend as the command handler sees it: built from four channel ends,
// switched to scanning and run on the BACKEND thread, dropped when its loop ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/messages.h"
#include "platform/ui_event.h"
#include "util/channel.h"
#include "wire/error.h"
#include "wire/events.h"

namespace vesk_core::server::command_handler {

// What a new backend is given.
struct BackendEnds {
  util::Sender<wire::ServerEvent> server_events;
  util::Sender<std::string> sensor_disconnects;
  util::Receiver<backend::BackendCommand> backend_commands;
  util::Sender<backend::BackendResponse> backend_responses;
};

class SupervisedBackend {
 public:
  virtual ~SupervisedBackend() = default;
  virtual wire::Result<void> set_scanning(bool on) = 0;
  // The backend loop; returns when it has ended (its commands channel closed, or an
  // error), with the error that ended it.
  virtual wire::Result<void> run(const UiEventProxy& ui_events) = 0;
};

using BackendPtr = std::unique_ptr<SupervisedBackend>;
using BackendStarter = std::function<wire::Result<BackendPtr>(BackendEnds ends)>;

}  // namespace vesk_core::server::command_handler
