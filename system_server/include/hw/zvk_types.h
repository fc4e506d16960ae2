#pragma once
// Fixed-width names used for I2C registers, data bytes, gauge words and
// display coordinates throughout the hardware layer.

#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef int16_t int16;
