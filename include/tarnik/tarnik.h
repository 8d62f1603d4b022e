// The whole public library: runtime start-up, clock, threads, console log and
// the TCP endpoints with their utilities.
#pragma once

#include "tarnik/net/iovec.h"
#include "tarnik/net/socket_base.h"
#include "tarnik/net/tcp_client.h"
#include "tarnik/net/tcp_server.h"
#include "tarnik/net/transfer_statistics.h"
#include "tarnik/platform/win32.h"
#include "tarnik/platform/winsock.h"
#include "tarnik/runtime/clock.h"
#include "tarnik/runtime/log.h"
#include "tarnik/runtime/runtime.h"
#include "tarnik/runtime/thread.h"
#include "tarnik/version.h"
