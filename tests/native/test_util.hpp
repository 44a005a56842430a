// Shared helpers for the native tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/check.hpp"

// Runs `body` and expects it to panic with exactly `text`.
#define EXPECT_PANIC(body, text)                                   \
  do {                                                             \
    try {                                                          \
      body;                                                        \
      ADD_FAILURE() << "no panic; expected: " << (text);           \
    } catch (const orvek::Panic& p) {                              \
      EXPECT_EQ(p.message(), std::string(text));                   \
    }                                                              \
  } while (0)
