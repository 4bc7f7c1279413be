/* The two string functions that the project's headers use, for the
   MSVC-ABI test programs, which are built without any C runtime or SDK
   (msvc_runtime.cpp defines them). */
#ifndef MSVC_ABI_CRT_STRING_H_
#define MSVC_ABI_CRT_STRING_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* memcpy(void* destination, const void* source, size_t size);
void* memset(void* destination, int value, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* MSVC_ABI_CRT_STRING_H_ */
