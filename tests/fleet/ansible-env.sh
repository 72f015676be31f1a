# Sourced by the fleet test and benchmark: keeps every file Ansible and
# ansible-lint write inside STATE (first argument) and gives them the UTF-8
# locale Ansible insists on. Debian's Python runs them, whatever python3
# comes first on PATH.
state=$1
mkdir -p "$state"/{home,ansible,tmp-local,tmp-remote,cache,config}
# A home folder of its own: whatever lands there would have landed in the
# real one, and the test checks that nothing does.
export HOME=$state/home
export ANSIBLE_HOME=$state/ansible
export ANSIBLE_LOCAL_TEMP=$state/tmp-local
export ANSIBLE_REMOTE_TEMP=$state/tmp-remote
export ANSIBLE_SSH_CONTROL_PATH_DIR=$state/tmp-local/cp
export XDG_CACHE_HOME=$state/cache
export XDG_CONFIG_HOME=$state/config
export ANSIBLE_RETRY_FILES_ENABLED=false
export ANSIBLE_NOCOLOR=1
export ANSIBLE_FORCE_COLOR=0
export ANSIBLE_HOST_KEY_CHECKING=false
export LC_ALL=C.UTF-8 LANG=C.UTF-8
export ANSIBLE_FORKS=${ANSIBLE_FORKS:-10}
export PATH=/usr/bin:/bin:$PATH
export PYTHONDONTWRITEBYTECODE=1
