// Includes the records as an MSVC user's build does, so that their layout
// checks are compiled (check_layout_asserts.cmake).
#include "broker/data_handle_wrapper.h"
#include "broker/records.h"

int LayoutProbe() {
    return static_cast<int>(sizeof(KIVO_Task));
}
