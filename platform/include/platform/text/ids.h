#pragma once
// UUIDs (RFC 9562) as lower-case hyphenated 36-character text.
#include <string>

namespace platform {

// Version 4: 122 random bits from the thread's generator.
std::string uuid_v4();

// Version 7: 48-bit Unix time in milliseconds, then a per-thread counter that
// starts at a random value each millisecond, then random bits. Ids made by
// one thread sort (as text or bytes) in the order they were made, even many
// within one millisecond or when the wall clock steps back.
std::string uuid_v7();

}  // namespace platform
