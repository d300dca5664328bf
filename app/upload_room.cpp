// The ledger of the room that requests claim, and the upload bodies that
// count in it.
#include "upload_room.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <utility>

// What a claim may take of the system's figures when the other claims hold
// `others` unfilled and `headroom` must stay free besides.
static unsigned long long left_besides(const memory_figures& figures, unsigned long long others,
                                       unsigned long long headroom)
{
    unsigned long long kept = others < ULLONG_MAX - headroom ? others + headroom : ULLONG_MAX;
    unsigned long long unwritten = figures.unwritten > kept ? figures.unwritten - kept : 0;
    return std::min(unwritten, figures.address_space);
}

upload_ledger::counters upload_ledger::read_counters() const
{
    counters seen;
    do {
        seen.released = released_.load();
        seen.entered = entered_.load();
    } while (released_.load() != seen.released);
    return seen;
}

unsigned long long upload_ledger::unfilled() const
{
    counters seen = read_counters();
    return seen.entered - seen.released;
}

// The ledger is read before the system is asked: bytes that another
// request writes and settles in between are then counted twice for a
// moment (as room in the ledger, as written in the figures), never zero
// times. The claim is checked before it enters, so no other claim ever sees
// one that is refused. It enters only if no claim has entered since the
// ledger was read. If one has, the check runs again with it, against the
// same figures and releases, which can only count too much: a claim that
// still fits enters without asking the system again. One that no longer
// fits is not refused on figures so old, which may count bytes written
// and given back since: the ledger is read and the system asked afresh.
bool upload_ledger::claim(unsigned long long& counted, unsigned long long room)
{
    if (room <= counted) {
        settle(counted, room);
        return true;
    }
    for (;;) {
        counters seen = read_counters();
        memory_figures figures = query_();
        bool as_read = true;
        while (room <= left_besides(figures, seen.entered - seen.released - counted, headroom_)) {
            if (entered_.compare_exchange_strong(seen.entered, seen.entered + (room - counted))) {
                counted = room;
                return true;
            }
            as_read = false;
        }
        if (as_read)
            return false;
    }
}

void upload_ledger::settle(unsigned long long& counted, unsigned long long now)
{
    if (now > counted)
        entered_.fetch_add(now - counted);
    else
        released_.fetch_add(counted - now);
    counted = now;
}

bool upload_body::reserve(size_t room)
{
    if (room <= bytes_.capacity())
        return true;
    if (!room_.claim(room))
        return false;
    bool made = true;
    try {
        bytes_.reserve(room);
    } catch (const std::exception&) {
        made = false;
    }
    room_.settle(unfilled_room());
    return made;
}

// Twice the room, so that a body of no announced length is moved only a few
// times as it grows. Where that does not fit, half as much more, a quarter,
// and so on: the most that fits, so that a body near the bound, coming a
// byte at a time as a form does, is not copied again for every byte. Last,
// just what the bytes need.
bool upload_body::grow_to_hold(size_t needed)
{
    size_t room = bytes_.capacity();
    for (size_t extra = room; extra > needed - room; extra /= 2) {
        if (extra <= SIZE_MAX - room && reserve(room + extra))
            return true;
    }
    return reserve(needed);
}

bool upload_body::append(const char* bytes, size_t count)
{
    size_t needed = bytes_.size() + count;
    if (needed > bytes_.capacity() && !grow_to_hold(needed))
        return false;
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    room_.settle(unfilled_room());
    return true;
}

std::vector<char> upload_body::take()
{
    // For the moment of the copy both buffers exist; the old one's room
    // past its bytes was never written, so only the copy is counted.
    if (unfilled_room() > 0 && room_.claim(bytes_.size())) {
        try {
            std::vector<char>(bytes_.begin(), bytes_.end()).swap(bytes_);
        } catch (const std::exception&) {
            // kept with its room: nothing is lost
        }
    }
    std::vector<char> taken = std::move(bytes_);
    bytes_ = std::vector<char>();
    room_.settle(0);
    return taken;
}
