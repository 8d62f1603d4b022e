// The whole public library: runtime start-up, clock, threads, console log,
// process features (stop requests, standard output), memory advice, the TCP
// endpoints with their utilities, the event loop, the connection layer on
// it and the socket error numbers. It asks nothing of the system's headers and defines none of
// their names, so a program may include them before or after it.
#pragma once

#include "tarnik/net/connection_loop.h"
#include "tarnik/net/event_loop.h"
#include "tarnik/net/iovec.h"
#include "tarnik/net/socket_base.h"
#include "tarnik/net/socket_errors.h"
#include "tarnik/net/socket_types.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"
#include "tarnik/net/transfer_statistics.h"
#include "tarnik/runtime/clock.h"
#include "tarnik/runtime/log.h"
#include "tarnik/runtime/memory.h"
#include "tarnik/runtime/process.h"
#include "tarnik/runtime/runtime.h"
#include "tarnik/runtime/thread.h"
#include "tarnik/version.h"
