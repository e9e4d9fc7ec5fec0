// The common headers and Dear ImGui, for the window's layer.
#pragma once

#include "common.hpp"

#include <imgui.h>
