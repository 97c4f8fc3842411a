/* Prologue of every public header of the library: the export mark, the
 * C linkage guard and a compile-time check that C and C++ both accept.
 *
 * The library is built with hidden visibility; QORN_API marks what it
 * exports. A program may define QORN_API itself before the first include
 * (for example as nothing); the default is harmless in a caller, where it
 * only restates how the symbol is found. */
#pragma once

#ifndef QORN_API
#define QORN_API __attribute__((visibility("default")))
#endif

/* Around the declarations of a header, after its own #includes. */
#ifdef __cplusplus
#define QORN_BEGIN_DECLS extern "C" {
#define QORN_END_DECLS }
#else
#define QORN_BEGIN_DECLS
#define QORN_END_DECLS
#endif

/* QORN_STATIC_ASSERT(condition, "message"): pins a record's size or a
 * field's offset where the record is declared. */
#ifndef QORN_STATIC_ASSERT
#ifdef __cplusplus
#define QORN_STATIC_ASSERT(cond, message) static_assert(cond, message)
#else
#define QORN_STATIC_ASSERT(cond, message) _Static_assert(cond, message)
#endif
#endif
