// Opens the plugin at run time and lets it do its round trip.
#include <dlfcn.h>

#include <cstdio>

int main() {
    void* plugin = ::dlopen(TARNIK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::printf("tarnik plugin: %s\n", ::dlerror());
        return 1;
    }
    using RoundTrip = int (*)();
    const auto roundTrip = reinterpret_cast<RoundTrip>(::dlsym(plugin, "tarnikPluginRoundTrip"));
    if (roundTrip == nullptr) {
        std::printf("tarnik plugin: %s\n", ::dlerror());
        return 1;
    }
    const int bytes = roundTrip();
    std::printf("tarnik plugin: %d bytes came through\n", bytes);
    return bytes > 0 ? 0 : 1;
}
