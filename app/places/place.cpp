#include "app/places/place.h"

#include <cstdio>
#include <cstring>

#include "app/common/protocol.h"
#include "app/places/number_text.h"

void WoEID::print() const {
    std::printf("%d,%s,%s,%f,%f\n", id, city, country, static_cast<double>(value1),
                static_cast<double>(value2));
}

std::size_t writeRecordText(const RecordFields& fields, char* out) {
    ReplyText text(out);
    char number[numbertext::kNumberRoom];
    text.append(number,
                static_cast<std::size_t>(numbertext::writeInteger(number, fields.id) - number));
    text.append(",", 1);
    text.append(fields.city, fields.cityLength);
    text.append(",", 1);
    text.append(fields.country, fields.countryLength);
    text.append(",", 1);
    text.append(number,
                static_cast<std::size_t>(numbertext::writeFixed(number, fields.value1) - number));
    text.append(",", 1);
    text.append(number,
                static_cast<std::size_t>(numbertext::writeFixed(number, fields.value2) - number));
    return static_cast<std::size_t>(text.finish());
}
