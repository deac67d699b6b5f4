#!/usr/bin/env bash
# Fetches a model from the model hub by its name, as a user's tools would, and converts it
# to GGUF with llama.cpp's own converter (convert_hf_to_gguf.py of the source release the
# build uses), for the benchmarks and for trying a model by hand. Everything is cached
# outside the clone, under ${XDG_CACHE_HOME:-$HOME/.cache}/kavelo-deps/:
#   convertisseur-<llama.cpp tag>/   the converter's Python environment (made once)
#   modeles/<owner>--<name>/         the downloaded files, then <name>-<type>.gguf beside them
#
#   scripts/modele-hub.sh HuggingFaceTB/SmolLM2-360M-Instruct [q8_0|f16|bf16|q4_k_m]
#
# Prints the GGUF file's path on its last line. q4_k_m goes through llama.cpp's own
# llama-quantize (built once with the benchmark tools by scripts/llama.sh).
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
depot="${1:?usage : modele-hub.sh PROPRIÉTAIRE/NOM [q8_0|f16|bf16|q4_k_m]}"
type="${2:-q8_0}"
[[ "$depot" =~ ^[A-Za-z0-9._-]+/[A-Za-z0-9._-]+$ ]] || { echo "modele-hub.sh : nom de modèle invalide : $depot" >&2; exit 2; }
case "$type" in q8_0|f16|bf16|q4_k_m) ;; *) echo "modele-hub.sh : type inconnu : $type" >&2; exit 2 ;; esac

cache="${XDG_CACHE_HOME:-$HOME/.cache}/kavelo-deps"
if [[ "$type" == q4_k_m ]]; then llama="$("$racine/scripts/llama.sh" bench | tail -n 1)"
else llama="$("$racine/scripts/llama.sh" | tail -n 1)"; fi
tag="${llama##*/llama.cpp-}"
source_llama="$(ls -d "$cache"/.construction-"$tag"/source)"

# The converter's environment, with the versions its own requirements name. The registry's
# torch is its GPU build, which will not even load without its GPU libraries: they come
# too (a few gigabytes, once), though only its tensor code on the processor is used.
env="$cache/convertisseur-$tag"
if [[ ! -f "$env/.fini" ]]; then
  rm -rf "$env"
  python3 -m venv "$env"
  "$env/bin/pip" install -q "torch==2.11.0" "numpy~=2.2.6" "sentencepiece>=0.1.98,<0.3.0" "transformers==4.57.6" \
    "protobuf>=4.21.0,<5.0.0" huggingface_hub
  touch "$env/.fini"
fi

dossier="$cache/modeles/${depot/\//--}"
nom="${depot##*/}"
sortie="$dossier/$nom-$type.gguf"
if [[ ! -f "$sortie" ]]; then
  mkdir -p "$dossier/hf"
  "$env/bin/python" - "$depot" "$dossier/hf" <<'PY'
import sys
from huggingface_hub import snapshot_download
snapshot_download(sys.argv[1], local_dir=sys.argv[2],
                  allow_patterns=["*.json", "*.safetensors", "*.txt", "*.model", "*.jinja", "*.py"])
PY
  intermediaire="$dossier/.$nom-$type.gguf.part"
  if [[ "$type" == q4_k_m ]]; then
    "$env/bin/python" "$source_llama/convert_hf_to_gguf.py" "$dossier/hf" --outtype bf16 --outfile "$intermediaire.bf16" >&2
    "$llama/bin/llama-quantize" "$intermediaire.bf16" "$intermediaire" Q4_K_M >&2
    rm -f "$intermediaire.bf16"
  else
    "$env/bin/python" "$source_llama/convert_hf_to_gguf.py" "$dossier/hf" --outtype "$type" --outfile "$intermediaire" >&2
  fi
  mv "$intermediaire" "$sortie"
fi
echo "$sortie"
