// The thread wrapper: starts a plain function with one argument (start), or
// the object's own body (create and run) on a thread that then owns the object.
#pragma once

#include "tarnik/export.h"

#include <cstdint>

class TARNIK_API TARNIKts_thread_c {
public:
    using Entry = unsigned (*)(void*);

    TARNIKts_thread_c();
    // Neither stops nor waits for a thread.
    virtual ~TARNIKts_thread_c();

    // The thread's body for create; empty here.
    virtual void run();

    // Starts a detached thread running entry(argument), on a stack of the
    // size set with setStackSize. 0 when it started, otherwise the error
    // number (errno) of the failure.
    int start(Entry entry, void* argument);
    // The stack size in bytes of the threads start and create begin from now
    // on; 0 (the default) is the system's. A size the system cannot give
    // (below its least) leaves the system's.
    void setStackSize(unsigned bytes) { stackSize_ = bytes; }
    unsigned getStackSize() const { return stackSize_; }
    // Starts run() on a new thread that deletes the object afterwards, so the
    // object must live on the heap. Does nothing while created is set; prints
    // a message on standard error when no thread could start.
    void create();

    // The identifier of the thread this object started last.
    std::uint32_t* getThreadId() { return &threadId; }

    // The body of every thread that create starts: run, then delete.
    static unsigned runThreadObject(void* object);

private:
    std::uint32_t threadId;
    unsigned stackSize_ = 0;
    bool created;
};
