/*
 * What the generic back end's operations (community_backend.cpp) use of its
 * inner half (community_internal.cpp): the private record's fields that the
 * stop thread shares, notifications, and the host records with their prints.
 * C++ only; hidden in the module like everything not marked COMMUNITY_API.
 */
#ifndef COMMUNITY_INTERNAL_H
#define COMMUNITY_INTERNAL_H

#include "community_ops.h"

struct fp_print_data;

namespace community
{

community_fpdev *community_priv(bio_dev *dev);

/* ops_result and ops_done are shared with the stop thread: always set through these. */
void community_set_result(community_fpdev *p, int value);
void community_set_done(community_fpdev *p, bool value);
/* Every operation starts from a clean outcome. */
void community_begin_operation(community_fpdev *p);

/* Debug log of the current notification's text. */
void community_log_notify(bio_dev *dev);
/* Writes the 1106 text into extra_info before the id is set. */
void community_notify_extra(bio_dev *dev, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

feature_info *community_read_features(bio_dev *dev, int uid, int idx_start, int idx_end);
int community_count_records(feature_info *list);
/* The record holding the sample at position pos (past the end: the last). */
feature_info *community_record_of_sample(feature_info *list, int pos, feature_sample **sample);
/* Logs one record of a list without its successors. */
void community_print_record(feature_info *record);
/* The print behind a stored sample's text (Base64 of the encrypted serialised
 * print); null when the text does not rebuild into one. */
struct fp_print_data *community_rebuild_print(const char *data, const char *key);
/* Base64 text of the encrypted serialised print; null on failure. */
char *community_encode_print(struct fp_print_data *print, const char *key);

} // namespace community

#endif
