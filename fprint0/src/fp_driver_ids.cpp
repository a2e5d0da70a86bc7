/*
 * 0.x driver ids for libfprint 2's driver names. The numbers are the ones the
 * back end knows; 22 is the vuro2549 sensor family. FP0_DRIVER_ID_OVERRIDE
 * ("name:id[,name:id...]", read at fp_init) adds or replaces entries, so that
 * a device such as virtual_image can stand in for the sensor.
 */
#include <stdlib.h>
#include <string.h>

#include "fp_internal.h"

namespace
{

struct driver_id_row {
    const char *name;
    uint16_t id;
};

constexpr driver_id_row DRIVER_IDS[] = {
    {"upekts", 1},   {"uru4000", 2},     {"aes4000", 3},  {"aes2501", 4},   {"upektc", 5},
    {"aes1610", 6},  {"fdu2000", 7},     {"vcom5s", 8},   {"upeksonly", 9}, {"vfs101", 10},
    {"vfs301", 11},  {"aes2550", 12},    {"upeke2", 13},  {"aes1660", 14},  {"aes2660", 15},
    {"aes3500", 16}, {"upektc_img", 17}, {"etes603", 18}, {"vfs5011", 19},  {"vfs0050", 20},
    {"elan", 21},    {"vuro2549", 22},
};

constexpr int MAX_OVERRIDES = 16;
constexpr size_t MAX_DRIVER_NAME = 64;

struct driver_id_override {
    char name[MAX_DRIVER_NAME];
    uint16_t id;
};

driver_id_override g_overrides[MAX_OVERRIDES];
int g_override_count = 0;

/* One "name:id" entry of the setting; false when it is malformed. */
bool parse_override(const char *entry, driver_id_override *out)
{
    const char *colon = strrchr(entry, ':');
    if (colon == nullptr || colon == entry || static_cast<size_t>(colon - entry) >= MAX_DRIVER_NAME)
        return false;
    char *end = nullptr;
    const long id = strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0' || id < 1 || id > 0xffff)
        return false;
    memcpy(out->name, entry, static_cast<size_t>(colon - entry));
    out->name[colon - entry] = '\0';
    out->id = static_cast<uint16_t>(id);
    return true;
}

} // namespace

void fp0_driver_ids_load(void)
{
    g_override_count = 0;
    const char *setting = g_getenv(FP0_DRIVER_ID_OVERRIDE_ENV);
    if (setting == nullptr)
        return;
    gchar **entries = g_strsplit(setting, ",", -1);
    for (gchar **e = entries; *e != nullptr; e++) {
        g_strstrip(*e);
        if (**e == '\0')
            continue;
        if (g_override_count == MAX_OVERRIDES ||
            !parse_override(*e, &g_overrides[g_override_count]))
            g_warning("%s: ignoring entry \"%s\"", FP0_DRIVER_ID_OVERRIDE_ENV, *e);
        else
            g_override_count++;
    }
    g_strfreev(entries);
}

uint16_t fp0_driver_id_for(const char *name)
{
    if (name == nullptr)
        return 0;
    for (int i = g_override_count - 1; i >= 0; i--)
        if (strcmp(g_overrides[i].name, name) == 0)
            return g_overrides[i].id;
    for (const driver_id_row &row : DRIVER_IDS)
        if (strcmp(row.name, name) == 0)
            return row.id;
    return 0;
}
