#pragma once
// Client of the shared property area ("/run/.__properties__") and of the
// property service's socket ("/dev/socket/property_service").

#include <cstdint>

#define PROP_AREA_SIZE 0x8000u
#define PROP_AREA_MAGIC 0x504f5250u
#define PROP_AREA_VERSION 0x45434f76u
#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92
#define PROP_MSG_SETPROP 1
#define PROP_FILENAME "/run/.__properties__"
#define PROP_SERVICE_NAME "/dev/socket/property_service"

struct prop_area {
    uint32_t count;
    volatile uint32_t serial;
    uint32_t magic;
    uint32_t version;
    uint32_t reserved[4];
    uint32_t toc[1];
};

struct prop_info {
    char name[PROP_NAME_MAX];
    volatile uint32_t serial;
    char value[PROP_VALUE_MAX];
};
static_assert(sizeof(prop_info) == 128, "prop_info is a 128-byte record");

struct prop_msg {
    uint32_t cmd;
    char name[PROP_NAME_MAX];
    char value[PROP_VALUE_MAX];
};
static_assert(sizeof(prop_msg) == 128, "prop_msg is a 128-byte request");

#define TOC_NAME_LEN(toc) ((toc) >> 24)
#define TOC_TO_INFO_OFFSET(toc) ((toc)&0xFFFFFFu)

// The area in use: a static zero word (count 0) until
// __system_properties_init() maps the area.
extern prop_area* __system_property_area__;

int __system_properties_init();
const prop_info* __system_property_find(const char* name);
// Calls fn for every record of the area in toc order, with the checks of
// the lookup: entries outside the mapping, misaligned records and values
// without a NUL are skipped. For tools that list the area (getprop); the
// service itself only looks properties up.
void __system_property_foreach(void (*fn)(const prop_info* pi, void* cookie), void* cookie);
const char* property_get(const char* name);
int property_set(const char* key, const char* value);
