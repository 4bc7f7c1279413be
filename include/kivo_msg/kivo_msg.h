// kivo_msg: tagged messages held through shared data handles.
//
// A message holds an ordered list of puts (a tag, then a signed or unsigned
// 32-bit value or a UTF-16 string) and an ordered list of nested child
// messages. A tag may hold several values, read back by index.
//
// Ownership: a KIVO_DataHandle is one share of one message. Every handle that
// Create or Share fills must be destroyed once; the message lives until its
// last share is gone. Handles are plain 12-byte values: copying the bytes
// does not take a share.
//
// Threads: every function may be called from any thread at any time, also on
// handles of one message from many threads at once. A stale, forged or
// destroyed handle is rejected with KIVO_MSG_E_BAD_HANDLE; it never reaches
// freed memory.
//
// Every function returns a status; callers may ignore it.
#ifndef KIVO_MSG_KIVO_MSG_H_
#define KIVO_MSG_KIVO_MSG_H_

#include <stdint.h>

#if defined(_WIN32)
// kivo_msg.dll exports what it marks; users import through its import library.
#if defined(KIVO_MSG_BUILDING)
#define KIVO_MSG_API __declspec(dllexport)
#else
#define KIVO_MSG_API
#endif
#elif defined(__GNUC__)
#define KIVO_MSG_API __attribute__((visibility("default")))
#else
#define KIVO_MSG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Three unsigned 32-bit words. The third word is 0 exactly when the handle
// holds no message; the all-zero value is the empty handle.
typedef struct KIVO_DataHandle {
    uint32_t words[3];
} KIVO_DataHandle;

#ifdef __cplusplus
typedef char16_t KIVO_WChar;
#else
typedef uint16_t KIVO_WChar;
#endif

typedef uint32_t KIVO_MsgStatus;

#define KIVO_MSG_OK ((KIVO_MsgStatus)0)
#define KIVO_MSG_E_BAD_HANDLE ((KIVO_MsgStatus)1) /* stale, forged, destroyed or empty */
#define KIVO_MSG_E_NULL_ARGUMENT ((KIVO_MsgStatus)2)
#define KIVO_MSG_E_NOT_FOUND ((KIVO_MsgStatus)3)  /* no such tag, or no value at that index */
#define KIVO_MSG_E_WRONG_KIND ((KIVO_MsgStatus)4) /* the value at that index is not a number */
#define KIVO_MSG_E_NO_MEMORY ((KIVO_MsgStatus)5)
#define KIVO_MSG_E_CYCLE ((KIVO_MsgStatus)6) /* nesting a message into itself */

// A new empty message of the given type; *out receives the first share.
// Whatever *out held before is overwritten without being released.
KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_CreateDataHandle(uint32_t type, KIVO_DataHandle* out);
// Releases this share and empties *handle. An empty handle is accepted.
KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_DestroyDataHandle(KIVO_DataHandle* handle);
// *destination becomes a further share of source's message. A message that
// *destination held is released first (after the new share is taken, so that
// sharing a handle into itself is harmless).
KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_ShareDataHandle(KIVO_DataHandle source,
                                                     KIVO_DataHandle* destination);
KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_PutInt32(KIVO_DataHandle handle, uint32_t tag, int32_t value);
KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_PutUInt32(KIVO_DataHandle handle, uint32_t tag,
                                               uint32_t value);
// Stores `length` UTF-16 code units from `text` (no terminator needed).
KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_PutWString(KIVO_DataHandle handle, uint32_t tag,
                                                const KIVO_WChar* text, uint32_t length);
// Nests child's message, which keeps its own type, into destination's message.
KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_PutData(KIVO_DataHandle destination, KIVO_DataHandle child);
// Reads the value at `index` of the tag's list. A signed value reads as its
// two's-complement bits. *out is left untouched unless KIVO_MSG_OK is returned.
KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_GetUInt32At(KIVO_DataHandle handle, uint32_t tag,
                                                 uint32_t index, uint32_t* out);
// The number of values (of any kind) under the tag; *out is left untouched
// when the tag is absent.
KIVO_MSG_API KIVO_MsgStatus KIVO_Msg_GetSizeOf(KIVO_DataHandle handle, uint32_t tag, uint32_t* out);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // KIVO_MSG_KIVO_MSG_H_
