#pragma once
// GPIO lines through the sysfs interface under "/sys/class/gpio". No state
// is kept: every call opens, uses and closes one sysfs file.

// 1 when the line is exported (its value file is readable), -1 otherwise.
int gpio_is_requested(unsigned int gpio);
// Exports the line unless it is exported already (then 0). 0 or -1.
int gpio_request(unsigned int gpio);
// Unexports an exported line; -1 when it is not exported.
int gpio_free(unsigned int gpio);
int gpio_direction_input(unsigned int gpio);
// Writes "out", then the level; the result is that of the level write.
int gpio_direction_output(unsigned int gpio, int value);
// The line's level (0 or 1), or -1.
int gpio_get_value(unsigned int gpio);
// Non-zero drives the line high. 0 or -1.
int gpio_set_value(unsigned int gpio, int value);
