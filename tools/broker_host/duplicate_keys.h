// Finds a key given twice in one JSON object. The document model keeps only
// the last of two equal keys, so the scenario reader cannot see them; this
// pass reads the text itself, before the model is built.
//
// A plain function of its argument; any thread.
#ifndef BROKER_HOST_DUPLICATE_KEYS_H_
#define BROKER_HOST_DUPLICATE_KEYS_H_

#include <string>

namespace broker_host {

// For valid JSON text: empty when no object holds a key twice, else one
// message naming the object's place as the scenario reader names it
// ("steps[3]", "scenario.commands") and the lines of both keys:
// `steps[3]: key "text" given twice (lines 5 and 7)`.
std::string FindDuplicateKey(const std::string& text);

}  // namespace broker_host

#endif  // BROKER_HOST_DUPLICATE_KEYS_H_
