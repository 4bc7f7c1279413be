/* An enumeration callback as a C module writes it, for the tests of
 * CMD_ENUMERATE_TASKS: it counts its calls and answers the byte that the
 * caller chose. Test code only. */
#include "broker/task_callback.h"

/* The context of CountAndAnswer; the C++ side declares the same layout. */
struct EnumerationProbe {
    uint32_t calls;
    uint8_t answer;
};

uint8_t CountAndAnswer(KIVO_TaskEntry* entry, uintptr_t context);

uint8_t CountAndAnswer(KIVO_TaskEntry* entry, uintptr_t context) {
    struct EnumerationProbe* probe = (struct EnumerationProbe*)context;
    (void)entry;
    ++probe->calls;
    return probe->answer;
}
