// The commands of `vesk` (login, info, download, upload), run on the worker thread after the login.
#pragma once

#include "vesk_session.h"

namespace vesk_cli {

// The worker thread: login, then the command. The blocking transfer call runs here.
void Work(Session* s);

}  // namespace vesk_cli
