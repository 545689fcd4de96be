#pragma once
// The shared precompiled header of the C++ tests: the libraries' one and
// GoogleTest, which every test file includes (about a CPU second each).
#include "pch.h"

#include <gtest/gtest.h>
