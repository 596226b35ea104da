/*
 * Blocks the calling thread for good; pause returns after a handled signal, hence the loop.
 */
#include "py/ending_thread.h"

#include <unistd.h>

namespace quorvelin::py {

void park_ending_thread() {
    for (;;) {
        pause();
    }
}

}  // namespace quorvelin::py
