// One load of the list file beside the list served, and the serving of what
// it gave: written once for the start-up and for every reload, which differ
// only in their settings, in what they say and in when a list is served.
#pragma once

#include <memory>

#include "app/places/place_list.h"
#include "app/places/served_list.h"

class MetricsRegistry;

class ListLoading {
public:
    // The file name is kept, not copied; metrics may be null.
    ListLoading(ServedList& list, const char* fileName, MetricsRegistry* metrics)
        : list_(list), fileName_(fileName), metrics_(metrics) {}
    ListLoading(const ListLoading&) = delete;
    ListLoading& operator=(const ListLoading&) = delete;

    // Reads the file into a new list, timed: what it gave (ENOMEM when no
    // list could be had).
    const ListLoad& load(const LoadSettings& settings);
    // The time the load took, and the list it made (null without memory).
    double seconds() const { return seconds_; }
    WoEIDList* loaded() { return next_.get(); }

    // Serves the list loaded, when there is one (the one served before is
    // freed once its last request is done), and sets the metrics' places
    // and load time.
    void serve();

private:
    ServedList& list_;
    const char* fileName_;
    MetricsRegistry* metrics_;
    std::unique_ptr<WoEIDList> next_;
    ListLoad outcome_;
    double seconds_ = 0;
};
