/* eventnames - the log daemon's table of event names.
 *
 * Maps the numeric event of a log record to its fixed name and back, for
 * filter terms, CSV lines and mail templates.  The table is constant and
 * sorted by id; the copy sorted by name is made once, on first use, and
 * kept for the life of the process.  Names match exactly, case included. */
#ifndef TALLYD_EVENTNAMES_H
#define TALLYD_EVENTNAMES_H

namespace tallyd {

struct EventName {
    int id;
    const char *name;
};

/* lookup_event_byid - the name of id, or null. */
const char *lookup_event_byid(int id);
/* lookup_event_bystr - the id of name, or -1. */
int lookup_event_bystr(const char *name);
/* getEventTableById - the rows in id order. */
const EventName *getEventTableById();
/* getEventTableByStr - the rows in name order. */
const EventName *getEventTableByStr();
/* getEventCount - the number of rows. */
int getEventCount();
/* lookup_event_str - the name of id between row indexes low and high
 * (inclusive), or "eventUnknown" when it is not there. */
const char *lookup_event_str(int id, int low, int high);

}  // namespace tallyd

#endif
