#pragma once
// The status display's one built-in font: 16 rows high, proportional.
//
// A glyph of width w is 2*w bytes: the w bytes of its top band (rows 0-7),
// then the w bytes of its bottom band (rows 8-15), one byte per column, left
// to right, bit 0 the top row of the band, a set bit a lit pixel -- the
// SSD1306 page format, so glyph bytes go into the frame buffer unchanged.
// The blank spacing column of every glyph is part of its artwork.
//
// The tables themselves are generated (tools/fontgen) into font_ascii.cpp.

#include <cstddef>
#include <cstdint>

typedef struct _char_info_ {
    uint8_t char_w;          // width in columns, spacing included
    const uint8_t* pucChar;  // 2 * char_w glyph bytes
} CHAR_INFO;

typedef struct _char_other_ {
    char c;
    const uint8_t* pucChar[2];  // [0] normal, [1] highlighted
} CHAR_OTHER;

constexpr uint8_t char_h = 16;       // rows of every glyph: two 8-row bands
constexpr uint8_t digit_w = 6;       // every digit is 6 columns wide
constexpr uint8_t other_char_w = 6;  // so is every character of others_array
constexpr size_t digit_glyph_size = 2 * digit_w;

// '0'..'9', 12 bytes each, in digit order. The highlighted table is the
// bitwise inverse of the normal one, stored ready-made.
extern const uint8_t digit_6_16[10][digit_glyph_size];
extern const uint8_t digit_6_16_e[10][digit_glyph_size];
// [0] normal, [1] highlighted.
extern const uint8_t (*const digit_array[2])[digit_glyph_size];

// 'A'..'Z' and 'a'..'z' in alphabetical order. Letters store only their
// normal glyph; the highlighted form is computed on demand.
extern const CHAR_INFO gArryBigAlpha[26];
extern const CHAR_INFO gArrySmallAlpha[26];

// space . * ! % , / : ( ) - | ?  -- the space first: it also stands in for
// every character the font does not have.
constexpr size_t others_num = 13;
extern const CHAR_OTHER others_array[others_num];

// Background byte of a text field: [0] normal, [1] highlighted.
extern const uint8_t fill_dat[2];
