// The fault hook's C entry points. They reach both the fault table and the
// backend, which is why they live apart from either.
#include "platform/backend_choice.h"
#include "platform/fault_injection.h"
#include "platform/test_hooks.h"

using namespace quorvelin::platform;

QUORVELIN_TEST_HOOK int quorvelin_fault_arm(std::uint64_t device, std::uint64_t inode,
                                            unsigned transfers, unsigned kind, int value,
                                            unsigned count) {
    return arm_fault(device, inode, transfers, kind, value, count) ? 0 : -1;
}

// A backend that could not be made holds no request.
QUORVELIN_TEST_HOOK unsigned quorvelin_fault_held(void) {
    RequestBackend *backend = request_backend();
    return hung_request_count() + (backend != nullptr ? backend->stalled_count() : 0);
}

QUORVELIN_TEST_HOOK void quorvelin_fault_release(void) {
    release_fault_tickets();
    if (RequestBackend *backend = request_backend())
        backend->release_stalled();
}

QUORVELIN_TEST_HOOK void quorvelin_fault_clear(void) {
    disarm_faults();
    quorvelin_fault_release();
}
