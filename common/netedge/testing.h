// Test helpers for coroutine test bodies.
#pragma once

#include <gtest/gtest.h>

// gtest's ASSERT_* return void, which a coroutine cannot.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)
