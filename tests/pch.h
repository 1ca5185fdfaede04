#pragma once

#include "../app/pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/qt_printers.h"
