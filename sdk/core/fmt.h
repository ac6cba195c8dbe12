// The SDK's own formatted output and input. Arguments travel as an array of pointers, one per
// conversion, numbers by address for output too; the conversion letter gives the pointed-to type.
//
// Output letters: d int32_t, u uint32_t, b uint8_t, w uint16_t (all decimal), x/X uint32_t in
// lower/upper-case hexadecimal without leading zeros, s a NUL-terminated text. A width is also a
// maximum ("%2u" of 12345 writes "12"); a leading '0' zero-fills numbers to the width; there is no
// '%%' escape ("%%d" consumes two pointers) and an unknown letter is copied as plain text.
//
// Input letters: d int32_t, u uint32_t, b uint8_t (low 8 bits), x/X/o int32_t in hexadecimal or
// octal, s a StringBuffer (a word, or exactly width characters). A white-space format character
// skips any run of space, TAB, CR and LF. The result is the number of conversions stored.
#pragma once

#include <cstddef>

namespace sarvik {

// Writes at most size-1 characters and a NUL into dst; dst is untouched when dst, argPtrs or fmt
// is null, size is 0 or argCount is 0. Conversions beyond argCount behave as a null pointer: the
// conversion's letter is copied as text and no argument is read.
void formatWithArgPtrs(char *dst, size_t size, const char *fmt, unsigned argCount, const void *const *argPtrs);

// One output conversion into dst with `space` bytes (at least 1); *fmtCursor points just after the
// '%' and moves past the letter on success. Returns the characters written (a NUL follows them).
unsigned formatConversion(char *dst, size_t space, const char **fmtCursor, const void *arg);

int scanWithArgPtrs(const char *input, const char *fmt, unsigned argCount, void *const *argPtrs);

// One input conversion; both cursors advance only on success.
bool scanConversion(const char **inputCursor, const char **fmtCursor, void *target);

void fmtPrint1(char *dst, size_t size, const char *fmt, const void *p1);
void fmtPrint2(char *dst, size_t size, const char *fmt, const void *p1, const void *p2);
void fmtPrint3(char *dst, size_t size, const char *fmt, const void *p1, const void *p2, const void *p3);
void fmtPrint4(char *dst, size_t size, const char *fmt, const void *p1, const void *p2, const void *p3, const void *p4);
void fmtPrint5(char *dst, size_t size, const char *fmt, const void *p1, const void *p2, const void *p3, const void *p4,
               const void *p5);
void fmtPrint6(char *dst, size_t size, const char *fmt, const void *p1, const void *p2, const void *p3, const void *p4,
               const void *p5, const void *p6);

int fmtScan1(const char *input, const char *fmt, void *p1);
int fmtScan2(const char *input, const char *fmt, void *p1, void *p2);
int fmtScan3(const char *input, const char *fmt, void *p1, void *p2, void *p3);
int fmtScan4(const char *input, const char *fmt, void *p1, void *p2, void *p3, void *p4);

} // namespace sarvik
