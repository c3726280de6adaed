// Offline advice for the most frequent generic fault codes, and the rewording
// of the older list's Title Case descriptions into plain sentences. Advice is
// common causes, never a diagnosis. Pure data and functions: no DOM, no I/O.

// One advice rule: `re` is tested against the whole code; urgent rules get a
// marked tip and tag on the screen.
const R = (re, info) => Object.freeze({ re, ...info, causes: Object.freeze([...info.causes]) });

// First match wins; no two rules cover the same code (a test checks that).
const HELP = [
  R(/^P03(0\d|1[0-2])$/, {area: "Misfire", urgent: true, causes: ["Worn spark plugs or a failing ignition coil (petrol)", "Sticking or leaking injector", "Air leak, or low compression in a cylinder"], tip: "If the check engine light is flashing, ease off and get it looked at: misfires can overheat and ruin the catalytic converter."}),
  R(/^P0217$/, {area: "Overheating", urgent: true, causes: ["Low coolant or a leak", "Thermostat stuck shut", "Water pump or cooling fan fault"], tip: "Stop when safe and let the engine cool. Never open the coolant cap while it is hot."}),
  R(/^P0524$/, {area: "Oil pressure", urgent: true, causes: ["Low oil level", "Worn oil pump or blocked pickup", "Faulty oil pressure sensor"], tip: "Check the oil level straight away. Driving with low oil pressure can destroy the engine."}),
  R(/^P(2002|2003|2463|242F|244A|244B|2458|2459)$/, {area: "Diesel particulate filter", causes: ["Lots of short journeys, so the DPF never gets hot enough to clean itself", "Regenerations interrupted by switching off mid-clean", "Split pipes to the DPF pressure sensor, or a faulty sensor", "EGR, injector or turbo faults making extra soot"], tip: "A 20-30 minute drive at a steady motorway speed often lets the DPF clean itself. Don't ignore it: a blocked DPF is expensive to replace."}),
  R(/^P245[2-5]$/, {area: "DPF pressure sensor", causes: ["Split, blocked or swapped rubber pipes to the sensor", "Faulty DPF pressure sensor", "Wiring or plug fault"]}),
  R(/^P(0299|0234|2263|256[23])$/, {area: "Turbo / boost", causes: ["Split or loose boost hose or intercooler pipe", "Sticking turbo vanes or actuator", "Faulty boost pressure sensor", "Blocked air filter or DPF"]}),
  R(/^P023[678]$/, {area: "Boost sensor", causes: ["Faulty boost pressure sensor", "Wiring or plug fault", "Split hose to the sensor"]}),
  R(/^P(008[789]|0093|019[0-3])$/, {area: "Fuel pressure", causes: ["Blocked fuel filter", "Weak fuel pump", "Fuel leak", "Faulty fuel pressure sensor or regulator"], tip: "Fuel pressure faults can cause stalling. Get it checked soon."}),
  R(/^P(038[01]|067\d|068[34])$/, {area: "Glow plugs", causes: ["Failed glow plug", "Glow plug relay or control module fault", "Wiring fault"], tip: "Mainly affects cold starts. Best fixed before winter."}),
  R(/^P(203F|204F|20E8|20EE|2BAD)$/, {area: "AdBlue / emissions", causes: ["Low or poor-quality AdBlue", "Crystallised AdBlue injector, or a pump fault", "Faulty NOx sensor"], tip: "If ignored, many vehicles count down to a point where they won't restart. Top up with fresh AdBlue first."}),
  R(/^P(040\d|2413|2457|2425)$/, {area: "EGR", causes: ["Carbon build-up in the EGR valve or pipes (very common on diesels)", "Sticking EGR valve", "Faulty EGR position sensor or wiring", "EGR cooler fault"]}),
  R(/^P04[23]\d$/, {area: "Catalytic converter", causes: ["Worn catalytic converter", "Faulty oxygen sensor after the catalyst", "Exhaust leak", "Earlier misfires damaged the catalyst"]}),
  R(/^P04[45]\d$/, {area: "Fuel vapour (EVAP)", causes: ["Loose or worn fuel cap", "Cracked EVAP hose", "Faulty purge or vent valve"], tip: "Check the fuel cap first: it should click when tight."}),
  R(/^P010[0-4]$/, {area: "Air flow sensor", causes: ["Dirty or failing air flow (MAF) sensor", "Air leak after the sensor", "Blocked air filter", "Damaged wiring or plug"]}),
  R(/^P017[14]$/, {area: "Running lean", causes: ["Vacuum or intake air leak", "Dirty air flow (MAF) sensor", "Low fuel pressure: weak pump or blocked filter"]}),
  R(/^P017[25]$/, {area: "Running rich", causes: ["Leaking injector", "Faulty air flow or oxygen sensor", "High fuel pressure"]}),
  R(/^P(01[3-5]\d|016[01]|219[56]|227[01])$/, {area: "Oxygen sensor", causes: ["Worn oxygen sensor", "Sensor heater circuit or fuse", "Exhaust leak near the sensor", "Wiring damaged by heat"]}),
  R(/^P012[58]$/, {area: "Thermostat", causes: ["Thermostat stuck open (engine slow to warm up)", "Faulty coolant temperature sensor", "Low coolant"]}),
  R(/^P011[5-9]$/, {area: "Coolant sensor", causes: ["Faulty coolant temperature sensor", "Wiring or plug fault"]}),
  R(/^P(011[0-4]|007[0-4])$/, {area: "Air temperature sensor", causes: ["Faulty intake air temperature sensor", "Wiring or plug fault"]}),
  R(/^P(012[0-4]|022\d|2135|2138|212[2-8]|2101|211[129])$/, {area: "Throttle / pedal", causes: ["Dirty or worn throttle body", "Worn accelerator pedal sensor", "Wiring or plug fault"]}),
  R(/^P050[0-3]$/, {area: "Speed sensor", causes: ["Faulty vehicle speed sensor", "Wiring fault", "ABS wheel speed sensor fault on some cars"]}),
  R(/^P056[23]$/, {area: "Battery / charging", causes: ["Weak or failing battery", "Alternator not charging properly", "Corroded battery terminals or earth strap"]}),
  R(/^P0[789]\d\d$/, {area: "Gearbox", causes: ["Low or old gearbox oil", "Faulty gearbox solenoid or sensor", "Wiring or plug fault"], tip: "Have the gearbox oil level checked before anything else."}),
  R(/^U0\d\d\d$/, {area: "Module communication", causes: ["Flat or weak battery (the most common cause)", "Loose or corroded plug at a module", "A module that has lost power or failed", "Damaged network wiring"], tip: "Check the battery first: low voltage makes modules drop off the network."}),
];

// Abbreviations that keep their capitals wherever they stand.
const KEEP = /^(?:EGR|MAF|MAP|IAT|ECT|TPS|O2|HO2S|EVAP|PCM|ECM|TCM|ABS|CAN|DPF|SCR|NOx|VVT|A\/C|PTO|BCM|ECU|SRS|MIL|LPG|CNG|RPM|PWM|ISC|IAC|CKP|CMP)$/;

// A Title Case word, maybe bracketed or followed by a comma: "Circuit",
// "(Bank", "Range/Performance", "Anti-Theft". "EIC", "Switch-1" and "(J1850)"
// don't have this shape and keep their case.
const TITLE_WORD = /^\(?[A-Z][a-z]+([/-][A-Za-z][a-z]+)*[,)]?$/;

// "Malfunction" becomes "fault", except in the name of the warning lamp
// itself ("Malfunction Indicator Lamp"), which keeps its own words.
const MALFUNCTION = /\bMalfunction\b(?! [Ii]ndicator [Ll]amp\b)/g;

const EGR_UNMARKED = /exhaust gas recirculation(?! \(egr\))/i;

export function helpFor(code) {
  return HELP.find((rule) => rule.re.test(code)) ?? null;
}

export function polish(text) {
  const words = text.replace(MALFUNCTION, 'fault').split(' ');
  const out = words
    .map((w, i) => (i > 0 && TITLE_WORD.test(w) && !KEEP.test(w) ? w.toLowerCase() : w))
    .join(' ')
    .replace(EGR_UNMARKED, '$& (EGR)');
  // A title is a sentence: it starts with a capital even when the source's
  // first word was rewritten.
  return out.charAt(0).toUpperCase() + out.slice(1);
}
