#pragma once

#include <QString>
#include <QStringList>

namespace webling {

// Placeholders of the request templates, filled by FillRequestTemplate.
inline constexpr char kTargetPlaceholder[] = "_$-$_$-";
inline constexpr char kHostPlaceholder[] = "@$@@$@";

// Set by the first request of an instance when no user agent was chosen.
inline constexpr char kDefaultUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

// The ten user agents that SetUserAgent picks from at random.
const QStringList& UserAgentTable();

// The seven header lines of a GET, each ending in CR LF, placeholders unfilled.
QString BuildGetRequest(const QString& userAgent);

// The ten header lines of a POST, each ending in CR LF, placeholders unfilled.
QString BuildPostRequest(const QString& userAgent, qsizetype postLength);

// Replaces every target placeholder, then every host placeholder.
QString FillRequestTemplate(QString request, const QString& target, const QString& host);

} // namespace webling
