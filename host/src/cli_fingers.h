/*
 * Fingers as users name them, and the names the driver module can store: the
 * ten usual finger names map to the indexes 1 to 10, and an index name that
 * the module's template file path cannot hold is refused before any press.
 */
#ifndef BIOHOST_CLI_FINGERS_H
#define BIOHOST_CLI_FINGERS_H

#include <string>

struct FingerName {
    const char *name; /* "right-index-finger" */
    int index;
};

/* The finger of that name; null when there is none. */
const FingerName *cli_finger_by_name(const std::string &name);
/* "left-thumb, left-index-finger, ..." for messages. */
std::string cli_finger_names();
/* True when the module can store finger `index` of `uid` under `name`; otherwise
 * prints why not (one line naming --name) and returns false. */
bool cli_check_index_name(int uid, int index, const std::string &name);

#endif
