#pragma once
// The event-loop thread. Every GTK and WebKit call happens there; other threads hand it work.
//
// `post` queues work in FIFO order (one queue for the whole process, so work posted by one
// thread runs in the order it was posted). `call` runs inline when already on the main thread,
// otherwise posts and waits. Once the loop has ended (`close_main_thread`) posted work is
// dropped and `call` returns false without running anything, so no thread waits forever on a
// loop that is gone. Never wait on the main thread while holding a lock that it takes.

#include <functional>

namespace sorvel::host {

// Marks the calling thread as the main thread and attaches the queue to GLib's default main
// context. Called once, before the loop runs.
void bind_main_thread();

bool on_main_thread();

void post(std::function<void()> work);

// True when `work` ran.
bool call(const std::function<void()>& work);

// Drops what is still queued and refuses further work.
void close_main_thread();

}  // namespace sorvel::host
