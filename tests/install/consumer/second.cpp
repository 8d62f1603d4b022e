// The second unit of the consumer, through the one include directory.
#include "tarnik/tarnik.h"

int listedBytes() {
    static char first[5];
    static char second[7];
    TARNIKnet_iovec_c list(1);
    if (!list.add(first, sizeof first) || !list.add(second, sizeof second)) {
        return -1;
    }
    int total = 0;
    for (int i = 0; i < list.getNoOfBuffers(); ++i) {
        total += static_cast<int>(list.getBuffers()[i].len);
    }
    return total;
}
