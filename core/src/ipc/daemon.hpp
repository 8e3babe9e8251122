// Daemon mode: serves one project root over the Unix-domain stream socket
// `.tarnwick/engine.sock`, one JSON envelope per line, until `shutdown`, SIGTERM or SIGINT,
// or the idle time-out (counted only while no client is connected). One thread serves
// every open connection, one request at a time, each connection's answers in the order of
// its requests. A failure that belongs to one connection (a read or write error, a peer
// gone, a line that is not UTF-8 or longer than `max_request_bytes`) ends that connection
// only, after an error answer where one can still be given; the daemon stops on failures
// of its own listening socket. No socket write ever waits: the listing's answer is
// produced while the catalogue is read, a piece at a time as its client reads, with at
// most a bounded window queued per connection; a client that takes nothing of it for the
// stall limit loses its connection alone (daemon_connection.hpp). The root's lock
// `.tarnwick/engine.lock` is held for the daemon's life, so a second daemon is refused
// even when the socket file was removed; a removed socket file is bound anew, and one
// replaced by someone else's file stops the daemon (daemon_startup.hpp). Its socket and
// pid file are removed on every exit after start-up.
#pragma once

#include <string>

#include <optional>

#include "base/result.hpp"
#include "ipc/daemon_watch.hpp"

namespace tarnwick::ipc {

// Returns when the daemon stops: success after shutdown, a stop signal or the idle
// time-out, otherwise the failure's message (the caller prints it and exits with status
// 1). With `watch` it also takes automatic checkpoints (daemon_watch.hpp), answers every
// snapshot from what its watcher saw, and never stops on the idle time-out.
Status run_daemon(const std::string& root, const std::optional<WatchSettings>& watch = std::nullopt);

}  // namespace tarnwick::ipc
