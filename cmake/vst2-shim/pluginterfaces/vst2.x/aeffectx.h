// See aeffect.h beside this file.
#pragma once
#include "aeffect.h"
