/*
 * Compares what a request sends with what the panel expects: the token, the Host and Origin
 * headers, and the channel list of a poll. The functions share no state. The origin check passes
 * with an empty string, the others with true.
 */
#include "request_checks.h"

#include "json.h"

bool tokenMatches(const std::string *sent, const std::string &token)
{
    if (sent == nullptr || sent->size() != token.size())
        return false;
    unsigned char difference = 0; // the time taken does not tell how much of it was right
    for (size_t i = 0; i < token.size(); i++)
        difference |= static_cast<unsigned char>((*sent)[i] ^ token[i]);
    return difference == 0;
}

std::string checkRequestOrigin(const HttpRequest &request, const std::string &servedHost)
{
    // The match is exact, port included, so a web page whose own host name resolves to this
    // address is still refused.
    const std::string *host = findHeader(request, "host");
    if (host == nullptr || *host != servedHost)
        return "Host must be " + servedHost;
    const std::string *origin = findHeader(request, "origin");
    if (origin != nullptr && *origin != "http://" + servedHost)
        return "requests from other origins are refused";
    return "";
}

bool parseChannels(const std::string &query, std::vector<int> *channels, std::string *error)
{
    channels->clear();
    std::string list;
    QueryValue found = findQueryValue(query, "channels", &list);
    if (found == QueryValue::Malformed) {
        *error = "broken percent encoding in channels";
        return false;
    }
    if (found == QueryValue::Absent) {
        for (int channel = 0; channel < ANALOG_CHANNELS; channel++)
            channels->push_back(channel);
        return true;
    }
    bool seen[ANALOG_CHANNELS] = {};
    size_t start = 0;
    // An empty item still gets its turn: "0,3" moves start to 2, then to 4 and ends, but "0,"
    // leaves start at 2, equal to the size, and the empty last item is refused.
    do {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        std::string item = list.substr(start, end - start);
        if (item.size() != 1 || item[0] < '0' || item[0] >= '0' + ANALOG_CHANNELS) {
            *error = "channels are 0 to 7, separated by commas, not " + jsonString(item);
            return false;
        }
        int channel = item[0] - '0';
        // Refusing repeats also keeps the list to at most ANALOG_CHANNELS entries, in the order
        // the client gave.
        if (seen[channel]) {
            *error = "channel " + item + " given twice";
            return false;
        }
        seen[channel] = true;
        channels->push_back(channel);
        start = end + 1;
    } while (start <= list.size());
    return true;
}
