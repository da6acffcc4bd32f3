/*
 * The pattern matcher's worker, shared with its tests and fuzz target: they check the third
 * result, which shellStyleMatch folds into a mismatch. Not exported from the library. It lives
 * in a namespace of its own: a name with a leading underscore is the implementation's in the
 * global namespace.
 */
#ifndef KESTROVA_MATCH_INTERNAL_H
#define KESTROVA_MATCH_INTERNAL_H

/* 1 when text matches pattern, 0 when it does not, -1 when the text ran out while the
 * pattern still needed characters (no later start of an enclosing star can match then).
 * Both must be non-NULL. */
namespace matcher {
int _shellStyleMatch(const char *text, const char *pattern);
} // namespace matcher

#endif /* KESTROVA_MATCH_INTERNAL_H */
