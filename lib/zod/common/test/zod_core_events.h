// Test reporter of the core tests: keeps every reported event.
#ifndef ZOD_CORE_TEST_EVENTS_H
#define ZOD_CORE_TEST_EVENTS_H

#include "Reporter.h"

#include <mutex>
#include <string>
#include <vector>

struct SeenEvent {
    int id;
    int reason;
    std::string location;
    std::string attribute;
};

/* seen_events - a copy of the events reported so far. */
std::vector<SeenEvent> seen_events();
/* clear_events - forget them. */
void clear_events();
/* text_prop - a text property of the last event with that id ("" if none). */
std::string text_prop(int id, evrep::PropEnum prop);

#endif
