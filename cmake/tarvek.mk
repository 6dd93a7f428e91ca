# tarvek.mk - GNU make fragment that builds and fills a data library.
#
# Include it from a Makefile after setting (only the first two are required):
#
#   TARVEK_HOME        data home; both phases run in it with VELMAR_HOME set
#                      to it (relative: to the directory make runs in)
#   TARVEK_PATHS       the dir list, relative to TARVEK_HOME, blank-separated
#   TARVEK_EXTENSIONS  name suffixes that narrow directory tokens (default: none)
#   TARVEK_PREFIX      symbol prefix of the generated source (default zepei)
#   TARVEK_OUT         output directory (default tarvek-out)
#   TARVEK_CC          C compiler (default $(CC))
#   TARVEK_CFLAGS      its flags (default -O2); the generated source is
#                      compiled with -w after them, so that warning flags,
#                      -Werror included, never stop it
#   TARVEK_LDFLAG      linker choice (default: the fastest the compiler can
#                      use: -fuse-ld=mold, else -fuse-ld=lld, else
#                      -fuse-ld=gold, else empty)
#   TARVEK_RESERVE     room the buffer keeps beyond what the files need when
#                      it is compiled: P%, N, NK, NM, NG or a sum of those
#                      (default 5%+64K); 0 gives tarvek -c's text unchanged
#   TARVEK_STORE_FLUSH 1: the store flushes the library to disk before it
#                      replaces it, as tarvek -s by hand does (default:
#                      empty, the flush is left to the system as it is for
#                      the compiler's and the linker's output)
#   TARVEK_EXCLUDE     blank-separated patterns of packed names to leave out
#                      ('*' any run of characters, '/' included, '?' one)
#   TARVEK_ALLOW_EMPTY 1: a dir list that gives no data file (time-zone
#                      files aside) is packed; otherwise the build fails
#   TARVEK             the tarvek program (default: the one installed with
#                      this file, <prefix>/bin/tarvek); TARVEK_INCLUDEDIR and
#                      TARVEK_LIBDIR likewise default to the install's own
#
# Targets:
#   libzepei     $(TARVEK_OUT)/lib$(TARVEK_PREFIX).so, packed and filled
#   clean_zepei  removes everything libzepei made
#
# libzepei repacks when a packed file changes, a file is added to or removed
# from a walked directory, a variable above changes, or tarvek or libzep
# changes (the create step, tarvek -c as one build step, writes an
# included .d file of every packed file and every directory its walk
# reads). The source is compiled and linked again only when the built
# library cannot take the data: when the new text differs from the one it
# was compiled from in more than the buffer's size, or when the library's
# own header has another number of files or too little room. Otherwise the
# store alone runs. The store log ($(TARVEK_OUT)/store.log) ends with the
# bytes used ("totalBytes = ...") and reserved ("totalBytes rsvd = ..."):
# the room left. The store phase fills a new file and renames it into
# place; a failed store leaves the last good library as it was and removes
# the create step's stamp, so the next make tries again from the start.
# Both steps run tarvek itself, with --home for the data home: no script
# between make and the tool. The fragment never makes the default goal: a
# Makefile that includes it before its own targets keeps its first target as
# the default (.DEFAULT_GOAL is put back as it was). The linker check runs
# once and is kept in $(TARVEK_OUT)/linker.mk; remove that file after
# installing another linker.
# Run make with -r (no built-in rules); GNU make 3.82 or later.

_tarvek_default_goal := $(.DEFAULT_GOAL)

# The program, the headers and the runtime, from where the install put this
# file (the install writes its own directories into these three lines).
_tarvek_here := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
_tarvek_to_bin := ../../bin
_tarvek_to_include := ../../include
_tarvek_to_lib := ../../lib
TARVEK ?= $(abspath $(_tarvek_here)/$(_tarvek_to_bin))/tarvek
TARVEK_INCLUDEDIR ?= $(abspath $(_tarvek_here)/$(_tarvek_to_include))
TARVEK_LIBDIR ?= $(abspath $(_tarvek_here)/$(_tarvek_to_lib))
TARVEK_PREFIX ?= zepei
TARVEK_OUT ?= tarvek-out
TARVEK_CC ?= $(CC)
TARVEK_CFLAGS ?= -O2
TARVEK_EXTENSIONS ?=
TARVEK_RESERVE ?= 5%+64K
TARVEK_STORE_FLUSH ?=
TARVEK_EXCLUDE ?=
TARVEK_ALLOW_EMPTY ?=
# tarvek's own options, after the steps' words.
_tarvek_options = $(foreach p,$(TARVEK_EXCLUDE),$(call _tarvek_q,--exclude=$(p))) \
	  $(if $(filter-out 0,$(TARVEK_ALLOW_EMPTY)),--allow-empty)

_tarvek_dir := $(abspath $(TARVEK_OUT))

# The fastest linker the compiler can use, checked once per compiler and
# kept in a file that make reads on every run.
_tarvek_linker_cache := $(_tarvek_dir)/linker.mk
-include $(_tarvek_linker_cache)
ifeq ($(origin TARVEK_LDFLAG),undefined)
ifeq ($(_tarvek_linker_cc),$(TARVEK_CC))
TARVEK_LDFLAG := $(_tarvek_linker_flag)
else
_tarvek_try_ld = $(shell printf 'int x;\n' | $(TARVEK_CC) -x c -shared -fPIC -fuse-ld=$(1) -o /dev/null - >/dev/null 2>&1 && echo -fuse-ld=$(1))
TARVEK_LDFLAG := $(or $(call _tarvek_try_ld,mold),$(call _tarvek_try_ld,lld),$(call _tarvek_try_ld,gold))
$(shell mkdir -p '$(_tarvek_dir)' && printf '%s\n' '_tarvek_linker_cc := $(TARVEK_CC)' '_tarvek_linker_flag := $(TARVEK_LDFLAG)' > '$(_tarvek_linker_cache)')
endif
endif

# One shell word, whatever the value holds.
_tarvek_q = '$(subst ','\'',$(1))'

_tarvek_src := $(_tarvek_dir)/$(TARVEK_PREFIX).c
_tarvek_dep := $(_tarvek_src).d
_tarvek_stamp := $(_tarvek_src).stamp
_tarvek_args := $(_tarvek_dir)/$(TARVEK_PREFIX).args
_tarvek_unfilled := $(_tarvek_dir)/unfilled/lib$(TARVEK_PREFIX).so
_tarvek_lib := $(_tarvek_dir)/lib$(TARVEK_PREFIX).so
_tarvek_log := $(_tarvek_dir)/store.log

_tarvek_need = $(if $(strip $($(1))),,$(error tarvek.mk: set $(1) before running libzepei ($(2))))

.PHONY: libzepei clean_zepei _tarvek_force
libzepei: $(_tarvek_lib)

# Rewritten only when the settings change, so that the create step reruns
# then and only then.
$(_tarvek_args): _tarvek_force
	@$(call _tarvek_need,TARVEK_HOME,the data home)$(call _tarvek_need,TARVEK_PATHS,the dir list)mkdir -p $(call _tarvek_q,$(@D))
	@printf '%s\n' $(call _tarvek_q,home=$(TARVEK_HOME)) $(call _tarvek_q,paths=$(TARVEK_PATHS)) \
	  $(call _tarvek_q,extensions=$(TARVEK_EXTENSIONS)) $(call _tarvek_q,prefix=$(TARVEK_PREFIX)) \
	  $(call _tarvek_q,reserve=$(TARVEK_RESERVE)) $(call _tarvek_q,options=$(_tarvek_options)) \
	  $(call _tarvek_q,cc=$(TARVEK_CC) $(TARVEK_CFLAGS) $(TARVEK_LDFLAG)) > $(call _tarvek_q,$@.tmp)
	@if cmp -s $(call _tarvek_q,$@.tmp) $(call _tarvek_q,$@); then rm -f $(call _tarvek_q,$@.tmp); \
	 else mv -f $(call _tarvek_q,$@.tmp) $(call _tarvek_q,$@); fi

# The create step: its output is the stamp; the source is rewritten only
# when the library has to be compiled again.
_tarvek_create = $(call _tarvek_q,$(TARVEK)) -c $(call _tarvek_q,$(TARVEK_PATHS)) \
	  $(call _tarvek_q,$(TARVEK_EXTENSIONS)) $(call _tarvek_q,$(TARVEK_PREFIX)) \
	  $(call _tarvek_q,--home=$(TARVEK_HOME)) $(call _tarvek_q,--reserve=$(TARVEK_RESERVE)) \
	  $(call _tarvek_q,--source=$(_tarvek_src)) $(call _tarvek_q,--unfilled=$(_tarvek_unfilled)) \
	  $(call _tarvek_q,--depfile=$(_tarvek_dep)) $(call _tarvek_q,--stamp=$(_tarvek_stamp)) \
	  --depfile-syntax=make --make-rules $(_tarvek_options)

$(_tarvek_stamp): $(_tarvek_args) $(TARVEK) $(TARVEK_LIBDIR)/libzep.so
	@echo 'tarvek -c "$(TARVEK_PATHS)" in $(TARVEK_HOME)'
	@$(_tarvek_create)

-include $(_tarvek_dep)

# Made by the create step; a source removed by hand is made again.
$(_tarvek_src): $(_tarvek_stamp)
	@[ -f $(call _tarvek_q,$@) ] || $(_tarvek_create)

$(_tarvek_unfilled): $(_tarvek_src)
	@mkdir -p $(call _tarvek_q,$(@D))
	$(TARVEK_CC) $(TARVEK_CFLAGS) -w -shared -fPIC -I$(call _tarvek_q,$(TARVEK_INCLUDEDIR)) \
	  $(call _tarvek_q,$<) -L$(call _tarvek_q,$(TARVEK_LIBDIR)) \
	  -Wl,-rpath,$(call _tarvek_q,$(TARVEK_LIBDIR)) -lzep $(TARVEK_LDFLAG) -o $(call _tarvek_q,$@)

$(_tarvek_lib): $(_tarvek_stamp) $(_tarvek_unfilled) $(TARVEK)
	@echo 'tarvek -s $@ (log in $(_tarvek_log))'
	@$(call _tarvek_q,$(TARVEK)) -s $(call _tarvek_q,$(_tarvek_unfilled)) $(call _tarvek_q,$(TARVEK_PATHS)) \
	  $(call _tarvek_q,$(TARVEK_EXTENSIONS)) $(call _tarvek_q,--home=$(TARVEK_HOME)) \
	  $(call _tarvek_q,--output=$@) $(call _tarvek_q,--log=$(_tarvek_log)) \
	  $(call _tarvek_q,--stamp=$(_tarvek_stamp)) \
	  $(if $(filter-out 0,$(TARVEK_STORE_FLUSH)),,--build) $(_tarvek_options)

clean_zepei:
	rm -f $(call _tarvek_q,$(_tarvek_lib)) $(call _tarvek_q,$(_tarvek_lib).tmp) \
	  $(call _tarvek_q,$(_tarvek_unfilled)) $(call _tarvek_q,$(_tarvek_src)) \
	  $(call _tarvek_q,$(_tarvek_src).tmp) $(call _tarvek_q,$(_tarvek_src).list.tmp) $(call _tarvek_q,$(_tarvek_src).deps.tmp) \
	  $(call _tarvek_q,$(_tarvek_dep)) $(call _tarvek_q,$(_tarvek_dep).tmp) \
	  $(call _tarvek_q,$(_tarvek_stamp)) $(call _tarvek_q,$(_tarvek_src).new.tmp) $(call _tarvek_q,$(_tarvek_src).old.tmp) \
	  $(call _tarvek_q,$(_tarvek_args)) $(call _tarvek_q,$(_tarvek_args).tmp) \
	  $(call _tarvek_q,$(_tarvek_log)) $(call _tarvek_q,$(_tarvek_linker_cache)) \
	  $(call _tarvek_q,$(_tarvek_dir))/'.lib$(TARVEK_PREFIX).so.tarvek-'??????
	-rmdir $(call _tarvek_q,$(_tarvek_dir)/unfilled) $(call _tarvek_q,$(_tarvek_dir)) 2>/dev/null || true

# The first target of the including Makefile stays its default goal.
.DEFAULT_GOAL := $(_tarvek_default_goal)
