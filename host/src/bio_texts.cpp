/*
 * The host's own texts for status, result and notification codes, translated
 * in the host's text domain when they are asked for. Result and notification
 * codes share their meaning (T*100 + common code), so they share one table.
 */
#include <libintl.h>
#include <stdio.h>

#include "biometric_common.h"
#include "bio_internal.h"

// Marks a literal for the message catalogs and expands to the literal itself. The tables are
// constant data filled without a call to dgettext, so translation waits until find_text picks a
// row.
#define N_(text) text

namespace
{

// One row of a table. `text` is the untranslated literal that serves as the lookup key in the
// catalog, so rewording it here loses its translation until the catalogs follow.
struct CodeText {
    int code;
    const char *text;
};

// Texts for what a device is doing, used only by bio_status_text. Rows are found by comparing
// codes, so their order is free as long as no code appears twice.
const CodeText kStatusTexts[] = {
    {DEVS_COMM_IDLE, N_("Idle")},
    {DEVS_COMM_DOING, N_("Busy")},
    {DEVS_COMM_STOP_BY_USER, N_("Stopped by the user")},
    {DEVS_COMM_DISABLE, N_("Disabled")},
    {DEVS_OPEN_DOING, N_("Opening the device")},
    {DEVS_OPEN_STOP_BY_USER, N_("Opening the device was stopped by the user")},
    {DEVS_ENROLL_DOING, N_("Enrolling a finger")},
    {DEVS_ENROLL_STOP_BY_USER, N_("Enrollment was stopped by the user")},
    {DEVS_VERIFY_DOING, N_("Verifying a finger")},
    {DEVS_VERIFY_STOP_BY_USER, N_("Verification was stopped by the user")},
    {DEVS_IDENTIFY_DOING, N_("Identifying a finger")},
    {DEVS_IDENTIFY_STOP_BY_USER, N_("Identification was stopped by the user")},
    {DEVS_CAPTURE_DOING, N_("Capturing a finger")},
    {DEVS_CAPTURE_STOP_BY_USER, N_("Capturing was stopped by the user")},
    {DEVS_SEARCH_DOING, N_("Searching for a finger")},
    {DEVS_SEARCH_STOP_BY_USER, N_("Searching was stopped by the user")},
    {DEVS_CLEAN_DOING, N_("Deleting enrolled fingers")},
    {DEVS_CLEAN_STOP_BY_USER, N_("Deleting was stopped by the user")},
    {DEVS_GET_FLIST_DOING, N_("Reading the list of enrolled fingers")},
    {DEVS_GET_FLIST_STOP_BY_USER, N_("Reading the list was stopped by the user")},
    {DEVS_RENAME_DOING, N_("Renaming an enrolled finger")},
    {DEVS_RENAME_STOP_BY_USER, N_("Renaming was stopped by the user")},
};

// Texts for how an operation ended, grouped by operation after the common codes. Opening has rows
// only for success, failure and error. A code without a row is no error: it gets the numbered text
// of bio_text_unknown_code, so a new code needs a row here to be readable.
const CodeText kOutcomeTexts[] = {
    {OPS_COMM_SUCCESS, N_("Success")},
    {OPS_COMM_FAIL, N_("Failed")},
    {OPS_COMM_ERROR, N_("Error")},
    {OPS_COMM_STOP_BY_USER, N_("Stopped by the user")},
    {OPS_COMM_TIMEOUT, N_("Timed out")},
    {NOTIFY_COMM_DISABLE, N_("The device is disabled")},

    {OPS_OPEN_SUCCESS, N_("The device is open")},
    {OPS_OPEN_FAIL, N_("The device could not be opened")},
    {OPS_OPEN_ERROR, N_("Error while opening the device")},

    {OPS_ENROLL_SUCCESS, N_("Enrollment succeeded")},
    {OPS_ENROLL_FAIL, N_("Enrollment failed")},
    {OPS_ENROLL_ERROR, N_("Error during enrollment")},
    {OPS_ENROLL_STOP_BY_USER, N_("Enrollment was stopped by the user")},
    {OPS_ENROLL_TIMEOUT, N_("Enrollment timed out")},

    {OPS_VERIFY_MATCH, N_("The finger matches")},
    {OPS_VERIFY_NO_MATCH, N_("The finger does not match")},
    {OPS_VERIFY_ERROR, N_("Error during verification")},
    {OPS_VERIFY_STOP_BY_USER, N_("Verification was stopped by the user")},
    {OPS_VERIFY_TIMEOUT, N_("Verification timed out")},

    {OPS_IDENTIFY_MATCH, N_("The finger was identified")},
    {OPS_IDENTIFY_NO_MATCH, N_("The finger matches none of the enrolled fingers")},
    {OPS_IDENTIFY_ERROR, N_("Error during identification")},
    {OPS_IDENTIFY_STOP_BY_USER, N_("Identification was stopped by the user")},
    {OPS_IDENTIFY_TIMEOUT, N_("Identification timed out")},

    {OPS_CAPTURE_SUCCESS, N_("The finger was captured")},
    {OPS_CAPTURE_FAIL, N_("Capturing failed")},
    {OPS_CAPTURE_ERROR, N_("Error while capturing")},
    {OPS_CAPTURE_STOP_BY_USER, N_("Capturing was stopped by the user")},
    {OPS_CAPTURE_TIMEOUT, N_("Capturing timed out")},

    {OPS_SEARCH_MATCH, N_("The finger was found")},
    {OPS_SEARCH_NO_MATCH, N_("The finger was not found")},
    {OPS_SEARCH_ERROR, N_("Error during the search")},
    {OPS_SEARCH_STOP_BY_USER, N_("The search was stopped by the user")},
    {OPS_SEARCH_TIMEOUT, N_("The search timed out")},

    {OPS_CLEAN_SUCCESS, N_("The enrolled fingers were deleted")},
    {OPS_CLEAN_FAIL, N_("Deleting the enrolled fingers failed")},
    {OPS_CLEAN_ERROR, N_("Error while deleting the enrolled fingers")},
    {OPS_CLEAN_STOP_BY_USER, N_("Deleting was stopped by the user")},
    {OPS_CLEAN_TIMEOUT, N_("Deleting timed out")},

    {OPS_GET_FLIST_SUCCESS, N_("The list of enrolled fingers was read")},
    {OPS_GET_FLIST_FAIL, N_("Reading the list of enrolled fingers failed")},
    {OPS_GET_FLIST_ERROR, N_("Error while reading the list of enrolled fingers")},
    {OPS_GET_FLIST_STOP_BY_USER, N_("Reading the list was stopped by the user")},
    {OPS_GET_FLIST_TIMEOUT, N_("Reading the list timed out")},
};

// Taking the table by array reference lets the compiler deduce N, so the loop covers every row and
// a table can grow without a count to update. The result is not the caller's to free or change: it
// is either gettext's string, the literal itself when no translation exists, or the per-thread
// buffer for unknown codes.
template <size_t N> const char *find_text(const CodeText (&table)[N], int code)
{
    // A linear scan in which the first matching row wins, so a later row with the same code would
    // never be reached.
    for (const CodeText &row : table)
        if (row.code == code)
            return dgettext(BIO_TEXT_DOMAIN, row.text);
    return bio_text_unknown_code(code);
}

} // namespace

// Fallback for codes no table lists, keeping the number visible in the message. Copy the text if
// it must outlast another unknown code: asking for 901 and then 902 on one thread leaves both
// pointers reading "Unknown code 902".
const char *bio_text_unknown_code(int code)
{
    /* Lives until the next unknown code asked for on the same thread. */
    static thread_local char text[64];
    // The format comes from the catalog, so each translation must keep exactly one %d. The English
    // text needs at most 25 bytes with its terminator, even for the lowest 32-bit int; a
    // translation too long for the buffer is cut but still terminated.
    snprintf(text, sizeof(text), dgettext(BIO_TEXT_DOMAIN, "Unknown code %d"), code);
    return text;
}

// Looks only in the status table, so a result or notification code must not be passed here.
const char *bio_status_text(int status)
{
    return find_text(kStatusTexts, status);
}

const char *bio_result_text(int result)
{
    return find_text(kOutcomeTexts, result);
}

// Shares the outcome table with bio_result_text and differs from it only for 0, which is caught
// before the lookup. Without that test the table's success row would match: bio_result_text(0)
// gives "Success", while this gives "Ready".
const char *bio_notify_text(int mid)
{
    /* 0 is both "idle" and "success"; as a notification nothing is going on. */
    if (mid == NOTIFY_COMM_IDLE)
        return dgettext(BIO_TEXT_DOMAIN, "Ready");
    return find_text(kOutcomeTexts, mid);
}
