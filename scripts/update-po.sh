#!/usr/bin/env bash
# Re-extracts the programs' own texts into po/qtc3300-fwupdate.pot and merges them into every
# catalogue of po/LINGUAS: a changed English text comes back fuzzy, a new one untranslated,
# until someone translates it (the catalogue test fails meanwhile). Run after a merge.
#   scripts/update-po.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
need_packages gettext
cd "$ROOT"
# Every source file that marks a text, in a fixed order.
grep -rlE --include='*.cpp' --include='*.h' 'QTC_TR(_NOOP)?\(' src tools sim |
  grep -v '^src/platform/translation\.h$' | LC_ALL=C sort >po/POTFILES
xgettext --from-code=UTF-8 --language=C++ --keyword= --keyword=QTC_TR --keyword=QTC_TR_NOOP \
  --add-comments=TRANSLATORS: --package-name=qtc3300-fwupdate --no-wrap --sort-by-file \
  --files-from=po/POTFILES --output=po/qtc3300-fwupdate.pot
# The creation date changes at every run: a stable template diffs only where a text did.
sed -i '/^"POT-Creation-Date:/d' po/qtc3300-fwupdate.pot
while read -r language; do
  case "$language" in '' | '#'*) continue ;; esac
  msgmerge --quiet --update --backup=none --no-wrap --sort-by-file "po/$language.po" po/qtc3300-fwupdate.pot
done <po/LINGUAS
msgfmt --check --statistics -o /dev/null po/*.po
