#pragma once

#include <QString>

// The German paragraph that the benchmarks speak with espeak-ng (about 17 s) and loop to the
// length of each take.
inline const QString kGermanParagraph = QStringLiteral(
    "Sehr geehrte Damen und Herren, vielen Dank für Ihre Nachricht vom Montag. "
    "Bitte schicken Sie mir bis morgen die Unterlagen für das Angebot. "
    "Wir treffen uns am Donnerstag um zehn Uhr im Besprechungsraum im zweiten Stock. "
    "Mit freundlichen Grüßen, und bis bald.");
