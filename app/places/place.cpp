/*
 * Builds a record's text from its fields and prints a WoEID as a line of the listing. print
 * gathers the fields, has writeRecordText make the same text a reply carries, and only then
 * escapes it, so the cut to reply length falls on the unescaped text.
 */
#include "app/places/place.h"

#include <cstdio>
#include <cstring>

#include "app/common/protocol.h"
#include "app/places/number_text.h"

void WoEID::print() const {
    RecordFields fields;
    fields.id = id;
    fields.city = city;
    // Both texts must be NUL-terminated within their arrays.
    fields.cityLength = std::strlen(city);
    fields.country = country;
    fields.countryLength = std::strlen(country);
    fields.value1 = value1;
    fields.value2 = value2;
    fields.shownEscaped =
        anyShownEscaped(city, fields.cityLength) || anyShownEscaped(country, fields.countryLength);
    char text[kBlockSize];
    const std::size_t length = writeRecordText(fields, text);
    char line[kEscapedByteSize * kBlockSize];
    std::fwrite(line, 1, writeListingLine(text, length, fields.shownEscaped, line), stdout);
}

std::size_t writeRecordText(const RecordFields& fields, char* out) {
    ReplyText reply(out);
    char number[numbertext::kNumberRoom];
    reply.append(number,
                 static_cast<std::size_t>(numbertext::writeInteger(number, fields.id) - number));
    reply.append(",", 1);
    reply.append(fields.city, fields.cityLength);
    reply.append(",", 1);
    reply.append(fields.country, fields.countryLength);
    reply.append(",", 1);
    reply.append(number,
                 static_cast<std::size_t>(numbertext::writeFixed(number, fields.value1) - number));
    reply.append(",", 1);
    reply.append(number,
                 static_cast<std::size_t>(numbertext::writeFixed(number, fields.value2) - number));
    return static_cast<std::size_t>(reply.finish());
}
