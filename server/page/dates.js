// Dates in the calendars of time coordinates (standard, proleptic_gregorian,
// noleap, all_leap, 360_day) and time axes whose units are "UNIT since DATE".

import { attrValue, fmt } from "./text.js";

// Day numbers of dates in each calendar, counted from 0000-01-01 (the
// Gregorian ones from 1970-01-01); and back.
export const MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
export function cumulative(leap) {
  const c = [0];
  for (let m = 0; m < 11; m++) c.push(c[m] + MONTH_DAYS[m] + (leap && m === 1 ? 1 : 0));
  return c;
}
export const CUM365 = cumulative(false), CUM366 = cumulative(true);

export const CALENDARS = {
  // The proleptic Gregorian calendar (days_from_civil, civil_from_days).
  gregorian: {
    days(y, m, d) {
      y -= m <= 2 ? 1 : 0;
      const era = Math.floor(y / 400), yoe = y - era * 400;
      const doy = Math.floor((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1;
      const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
      return era * 146097 + doe - 719468;
    },
    date(z) {
      z += 719468;
      const era = Math.floor(z / 146097), doe = z - era * 146097;
      const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
      const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
      const mp = Math.floor((5 * doy + 2) / 153);
      const d = doy - Math.floor((153 * mp + 2) / 5) + 1, m = mp + (mp < 10 ? 3 : -9);
      return [yoe + era * 400 + (m <= 2 ? 1 : 0), m, d];
    },
  },
  // The Julian calendar: a leap year every fourth year.
  julian: {
    days(y, m, d) {
      const a = Math.floor((14 - m) / 12), yy = y + 4800 - a, mm = m + 12 * a - 3;
      return d + Math.floor((153 * mm + 2) / 5) + 365 * yy + Math.floor(yy / 4) - 32083 - 2440588;
    },
    date(z) {
      const c = z + 2440588 + 32082, d = Math.floor((4 * c + 3) / 1461), e = c - Math.floor(1461 * d / 4);
      const m = Math.floor((5 * e + 2) / 153);
      return [d - 4800 + Math.floor(m / 10), m + 3 - 12 * Math.floor(m / 10), e - Math.floor((153 * m + 2) / 5) + 1];
    },
  },
  // The standard calendar: Julian before 1582-10-15, Gregorian from then on
  // (1582-10-04 is followed by 1582-10-15).
  mixed: {
    days(y, m, d) {
      if (y > 1582 || (y === 1582 && (m > 10 || (m === 10 && d >= 15)))) return CALENDARS.gregorian.days(y, m, d);
      return CALENDARS.julian.days(y, m, d);
    },
    date(z) { return z >= GREGORIAN_START ? CALENDARS.gregorian.date(z) : CALENDARS.julian.date(z); },
  },
  365: fixedYear(365, CUM365),
  366: fixedYear(366, CUM366),
  360: {
    days(y, m, d) { return y * 360 + (m - 1) * 30 + d - 1; },
    date(z) { const y = Math.floor(z / 360), r = z - y * 360; return [y, Math.floor(r / 30) + 1, r % 30 + 1]; },
  },
};
export function fixedYear(n, cum) {
  return {
    days(y, m, d) { return y * n + cum[m - 1] + d - 1; },
    date(z) {
      const y = Math.floor(z / n), r = z - y * n;
      let m = 11;
      while (cum[m] > r) m--;
      return [y, m + 1, r - cum[m] + 1];
    },
  };
}
export const GREGORIAN_START = CALENDARS.gregorian.days(1582, 10, 15);
export const CALENDAR_NAMES = { standard: "mixed", gregorian: "mixed", proleptic_gregorian: "gregorian",
                         julian: "julian", noleap: 365, "365_day": 365, all_leap: 366, "366_day": 366, "360_day": 360 };
export const TIME_UNITS = { second: 1, seconds: 1, sec: 1, secs: 1, s: 1, minute: 60, minutes: 60, min: 60, mins: 60,
                     hour: 3600, hours: 3600, hr: 3600, hrs: 3600, h: 3600, day: 86400, days: 86400, d: 86400,
                     week: 604800, weeks: 604800 };
export const DATE_RE = /^\s*(-?\d{1,4})-(\d{1,2})-(\d{1,2})(?:(?:\s+|T)(\d{1,2}):(\d{1,2})(?::(\d{1,2}(?:\.\d*)?))?)?\s*(Z|UTC|GMT|[+-]\d{1,2}(?::?\d{2})?)?\s*$/i;

// Seconds since the calendar's day 0 of a date text, or null.
export function dateSeconds(text, cal) {
  const m = DATE_RE.exec(text);
  if (!m) return null;
  const y = +m[1], mo = +m[2], d = +m[3];
  if (mo < 1 || mo > 12 || d < 1 || d > (cal === CALENDARS[360] ? 30 : 31)) return null;
  let sec = cal.days(y, mo, d) * 86400 + (+(m[4] || 0)) * 3600 + (+(m[5] || 0)) * 60 + (+(m[6] || 0));
  const tz = m[7] && /^[+-]/.test(m[7]) ? /^([+-])(\d{1,2}):?(\d{2})?$/.exec(m[7]) : null;
  if (tz) sec -= (tz[1] === "-" ? -1 : 1) * ((+tz[2]) * 3600 + (+(tz[3] || 0)) * 60);
  return sec;
}

// A typed date as the interval of time it names, by its precision: "2023"
// a year, "2023-07" a month, "2023-07-20" a day, "2023-07-20T05" an hour,
// then a minute and a second. [start, end) in seconds since the calendar's
// day 0, or null.
export const SPAN_RE = /^\s*(-?\d{4})(?:-(\d{1,2})(?:-(\d{1,2})(?:(?:\s+|T)(\d{1,2})(?::(\d{1,2})(?::(\d{1,2}(?:\.\d*)?))?)?)?)?)?\s*(Z|UTC|GMT|[+-]\d{1,2}(?::?\d{2})?)?\s*$/i;
export function dateInterval(text, cal) {
  const m = SPAN_RE.exec(text);
  if (!m) return null;
  const y = +m[1], mo = m[2] === undefined ? null : +m[2], d = m[3] === undefined ? null : +m[3];
  if (mo !== null && (mo < 1 || mo > 12)) return null;
  if (d !== null) {
    if (d < 1 || d > 31) return null;
    // A day the calendar has not (February 30 but in 360_day, a day skipped
    // in October 1582) does not come back from its day number.
    const back = cal.date(cal.days(y, mo, d));
    if (back[0] !== y || back[1] !== mo || back[2] !== d) return null;
  }
  const hh = m[4] === undefined ? null : +m[4], mi = m[5] === undefined ? null : +m[5];
  const ss = m[6] === undefined ? null : +m[6];
  if ((hh !== null && hh > 23) || (mi !== null && mi > 59) || (ss !== null && ss >= 61)) return null;
  let start, end;
  if (mo === null) {
    start = cal.days(y, 1, 1) * 86400; end = cal.days(y + 1, 1, 1) * 86400;
  } else if (d === null) {
    start = cal.days(y, mo, 1) * 86400;
    end = (mo === 12 ? cal.days(y + 1, 1, 1) : cal.days(y, mo + 1, 1)) * 86400;
  } else {
    start = cal.days(y, mo, d) * 86400 + (hh || 0) * 3600 + (mi || 0) * 60 + (ss || 0);
    // A second typed with decimals names that instant alone.
    const width = ss !== null ? (/\./.test(m[6]) ? 0.001 : 1) : mi !== null ? 60 : hh !== null ? 3600 : 86400;
    end = start + width;
  }
  const tz = m[7] && /^[+-]/.test(m[7]) ? /^([+-])(\d{1,2}):?(\d{2})?$/.exec(m[7]) : null;
  if (tz) {
    const shift = (tz[1] === "-" ? -1 : 1) * ((+tz[2]) * 3600 + (+(tz[3] || 0)) * 60);
    start -= shift; end -= shift;
  }
  return [start, end];
}

// The text typed for a time axis as the interval it names: one date, or
// "A to B" from the start of A to the end of B. [start, end) in the axis's
// seconds, or null.
export function queryInterval(text, time) {
  const sides = text.split(/\s+to\s+|\s*\.\.\s*|\s*…\s*/);
  if (sides.length > 2) return null;
  const spans = sides.map(t => dateInterval(t, time.cal));
  if (spans.some(x => x === null)) return null;
  const a = spans[0], b = spans[spans.length - 1];
  if (b[1] <= a[0]) return null;
  return [a[0], b[1]];
}

// Whether typed text on a time axis is a date (a four-digit year first),
// not a raw value of the axis.
export function looksLikeDate(text) { return /^\s*-?\d{4}(?:-\d|\s*$|\s+to\s|\s*\.\.|\s*…|T)/.test(text); }

// The time cells a typed date selects, as CF means them: with bounds, the
// cells lying wholly within the interval typed, or else the one containing
// its start; without bounds, the steps inside it. {start, stride, stop} of
// indices, or {error} naming the axis's first and last dates.
export function selectTimes(text, values, bounds, time) {
  const known = Array.from(values).filter(Number.isFinite);
  const span = known.length ? "runs from " + time.text(Math.min(...known), 0) + " to " + time.text(Math.max(...known), 0)
                            : "has no dates";
  const sides = text.trim().split(/\s+to\s+|\s*\.\.\s*|\s*…\s*/);
  const q = queryInterval(text, time);
  if (!q) {
    const plausible = t => { const m = SPAN_RE.exec(t); return m && !(+m[2] > 12) && !(+m[3] > 31); };
    if (sides.length <= 2 && sides.every(plausible))
      return { error: "'" + text.trim() + "' is not a span of dates of the " + time.calendar + " calendar: the map " + span };
    return { error: "'" + text + "' is not a date (YYYY-MM-DD) or a number" };
  }
  const [qs, qe] = q, n = values.length;
  const sec = x => time.seconds(x);
  let first = -1, last = -1;
  const take = k => { if (first < 0) first = k; last = k; };
  if (bounds && bounds.length === n) {
    for (let k = 0; k < n; k++) {
      const lo = Math.min(sec(bounds[k][0]), sec(bounds[k][1])), hi = Math.max(sec(bounds[k][0]), sec(bounds[k][1]));
      if (lo >= qs && hi <= qe) take(k);
    }
    if (first < 0)
      for (let k = 0; k < n && first < 0; k++) {
        const lo = Math.min(sec(bounds[k][0]), sec(bounds[k][1])), hi = Math.max(sec(bounds[k][0]), sec(bounds[k][1]));
        if (lo <= qs && qs < hi) take(k);
      }
  } else {
    for (let k = 0; k < n; k++) { const v = sec(values[k]); if (qs <= v && v < qe) take(k); }
  }
  if (first < 0) {
    return { error: (sides.length > 1 ? "nothing between " + sides[0] + " and " + sides[1] : "nothing in " + sides[0]) +
                    ": the map " + span };
  }
  return { start: Math.min(first, last), stride: 1, stop: Math.max(first, last) };
}

export function pad(n, w) { const s = String(Math.abs(n)); return (n < 0 ? "-" : "") + "0".repeat(Math.max(0, w - s.length)) + s; }

// The time axis of a variable whose units are "UNIT since DATE" in a
// calendar this page knows, or null: text(v) is the date of a value,
// value(text) the value of a date text (or null).
export function timeAxisOf(attrs) {
  const units = attrValue(attrs, "units");
  const m = units && /^\s*([A-Za-z]+)\s+since\s+(.+?)\s*$/.exec(units);
  if (!m || !TIME_UNITS[m[1].toLowerCase()]) return null;
  const calName = (attrValue(attrs, "calendar") || "standard").toLowerCase();
  const cal = CALENDARS[CALENDAR_NAMES[calName]];
  if (!cal) return null;
  const unit = TIME_UNITS[m[1].toLowerCase()];
  const ref = dateSeconds(m[2], cal);
  if (ref === null) return null;
  const axis = {
    calendar: calName,
    cal,
    unit,
    detail: 0,  // 0: dates, 1: minutes, 2: seconds
    seconds(v) { return Math.round((ref + v * unit) * 1000) / 1000; },
    text(v, detail) {
      if (!Number.isFinite(v)) return String(v);
      const s = axis.seconds(v), day = Math.floor(s / 86400), sod = s - day * 86400;
      const [y, mo, d] = cal.date(day);
      let t = pad(y, 4) + "-" + pad(mo, 2) + "-" + pad(d, 2);
      const level = detail === undefined ? (sod === 0 ? axis.detail : Math.max(axis.detail, sod % 60 ? 2 : 1)) : detail;
      if (level >= 1) t += " " + pad(Math.floor(sod / 3600), 2) + ":" + pad(Math.floor(sod % 3600 / 60), 2);
      if (level >= 2) t += ":" + pad(Math.round(sod % 60), 2);
      return t;
    },
    // ISO 8601 text of a value: YYYY-MM-DDTHH:MM:SSZ, with milliseconds
    // only when the seconds are not whole.
    iso(v) {
      const s = axis.seconds(v), day = Math.floor(s / 86400), sod = s - day * 86400;
      const [y, mo, d] = cal.date(day);
      const whole = Math.floor(sod), ms = Math.round((sod - whole) * 1000);
      return pad(y, 4) + "-" + pad(mo, 2) + "-" + pad(d, 2) + "T" + pad(Math.floor(whole / 3600), 2) + ":" +
             pad(Math.floor(whole % 3600 / 60), 2) + ":" + pad(whole % 60, 2) + (ms ? "." + pad(ms, 3) : "") + "Z";
    },
    value(text) {
      const s = dateSeconds(text, cal);
      return s === null ? null : (s - ref) / unit;
    },
    // The detail every value of a list needs.
    fit(values) {
      let level = 0;
      for (const v of values) {
        if (!Number.isFinite(v)) continue;
        const sod = ((axis.seconds(v) % 86400) + 86400) % 86400;
        if (sod % 60) { level = 2; break; }
        if (sod) level = 1;
      }
      axis.detail = level;
      return axis;
    },
  };
  return axis;
}

// A coordinate as a person reads it: a date, or the number and its units.
export function coordText(axis, v) {
  if (axis && axis.time) return axis.time.text(v);
  return fmt(v) + (axis && axis.units ? " " + axis.units : "");
}
