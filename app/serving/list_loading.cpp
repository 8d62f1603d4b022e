/*
 * Fills a new list beside the one served, which stays in use until serve() hands over the result
 * of load().
 */
#include "app/serving/list_loading.h"

#include <cerrno>
#include <chrono>
#include <new>

#include "app/metrics/registry.h"

const ListLoad& ListLoading::load(const LoadSettings& settings) {
    const auto start = std::chrono::steady_clock::now();
    // Without memory this gives null, not an exception; a list loaded earlier but never served is
    // freed here.
    next_.reset(new (std::nothrow) WoEIDList);
    outcome_ = ListLoad();
    if (next_) {
        outcome_ = next_->load(fileName_, settings);
    } else {
        outcome_.error = ENOMEM;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    seconds_ = took.count();
    return outcome_;
}

void ListLoading::serve() {
    if (next_) {
        list_.serve(std::move(next_));
    }
    if (metrics_ != nullptr) {
        // Asked after the handover, so that the new list's places count.
        metrics_->setPlaces(list_.places());
        metrics_->setListLoadedTime(std::chrono::system_clock::now());
    }
}
