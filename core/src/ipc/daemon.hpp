// Daemon mode: serves one project root over the Unix-domain stream socket
// `.tarnwick/engine.sock`, one JSON envelope per line, until `shutdown`, SIGTERM or SIGINT,
// or the idle time-out (counted only while no client is connected). One thread serves
// every open connection, one request at a time, each connection's answers in the order of
// its requests. The listing's answer is written while the catalogue is read; a client that
// stops reading it is waited for a bounded time, then its connection alone is closed
// (daemon_answer_sink.hpp). Its socket and pid file are removed on every exit after
// start-up.
#pragma once

#include <string>

#include "base/result.hpp"

namespace tarnwick::ipc {

// Returns when the daemon stops: success after shutdown or the idle time-out, otherwise
// the failure's message (the caller prints it and exits with status 1).
Status run_daemon(const std::string& root);

}  // namespace tarnwick::ipc
