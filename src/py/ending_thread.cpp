#include "py/ending_thread.h"

#include <unistd.h>

void park_ending_thread() {
    for (;;) {
        pause();
    }
}
