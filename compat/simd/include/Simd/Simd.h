#pragma once
// Everything of the image layer: the image view with its mimalloc allocator,
// points and rectangles, and the raw-buffer image functions.

#include "Simd/Allocator.h"
#include "Simd/Colour.h"
#include "Simd/ImageFile.h"
#include "Simd/Pixels.h"
#include "Simd/Point.h"
#include "Simd/Rectangle.h"
#include "Simd/Resizer.h"
#include "Simd/Types.h"
#include "Simd/View.h"
