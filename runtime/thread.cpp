/*
 * Starts threads in two ways: start runs a plain entry function, while create runs the object's
 * own run method and then deletes the object.
 */
#include "tarnik/runtime/thread.h"

#include <cerrno>
#include <cstdio>

#include "platform/win32.h"

TARNIKts_thread_c::TARNIKts_thread_c() : created(false) {}

TARNIKts_thread_c::~TARNIKts_thread_c() = default;

void TARNIKts_thread_c::run() {}

int TARNIKts_thread_c::start(Entry entry, void* argument) {
    static_assert(sizeof(unsigned) == sizeof(std::uint32_t), "thread identifiers are 32-bit");
    if (platform::_beginthreadex(nullptr, stackSize_, entry, argument, 0, &threadId) == 0) {
        // Zero from _beginthreadex means failure, with the reason in errno.
        return errno;
    }
    return 0;
}

void TARNIKts_thread_c::create() {
    if (created) {
        return;
    }
    // Set before the start, because afterwards the object may already be gone; a failed start
    // clears it, so create can be tried again.
    created = true;
    if (start(runThreadObject, this) != 0) {
        std::fprintf(stderr, "TARNIKts_thread_c::create(void) : cannot create thread\n");
        created = false;
    }
    // Once started, the object belongs to its thread, which may already have
    // deleted it: nothing here touches it again.
}

unsigned TARNIKts_thread_c::runThreadObject(void* object) {
    auto* self = static_cast<TARNIKts_thread_c*>(object);
    self->run();
    // An object passed to create must therefore come from new.
    delete self;
    return 0;
}
