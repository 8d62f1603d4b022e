// The whole public library: runtime start-up, clock, threads, console log and
// the TCP endpoints with their utilities.
#pragma once

#include "net/iovec.h"
#include "net/socket_base.h"
#include "net/tcp_client.h"
#include "net/tcp_server.h"
#include "net/transfer_statistics.h"
#include "platform/win32.h"
#include "platform/winsock.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "runtime/thread.h"
