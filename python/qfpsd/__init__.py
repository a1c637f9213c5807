"""Photoshop documents (PSD, version 1) as numpy arrays, through the Qfpsdu
module, driven the way the ``qfpsd`` tool drives it; large documents (PSB,
version 2) go through the Qfpsbu module, chosen by the file's header, and a
save to a name ending in ``.psb`` writes one.

    >>> import qfpsd
    >>> qfpsd.info("doc.psd")["width"]
    >>> pixels = qfpsd.read("doc.psd")                # (height, width, channels)
    >>> layer, mask = qfpsd.read("doc.psd", layer=0, mask=True)
    >>> for layer in qfpsd.layers("doc.psd"):
    ...     print(layer.name, layer.left, layer.top, layer.pixels().shape)
    >>> qfpsd.save("out.psd", pixels)

Arrays hold what ``qfpsd load`` writes into its PNG files: uint8 for 1- and
8-bit documents, uint16 for 16- and 32-bit ones; grey documents have one
channel (two with transparency), colour ones three (four with
transparency), a transparent composite's colours freed of the white
Photoshop blends them with (``matte=True`` keeps them); palette documents come
as RGB and bitmap documents as grey 0 or 255.  CMYK and Lab documents come as RGB,
converted by the colour library.  Layers count the non-empty layers from 0,
as a host does.

Decoding releases the GIL: threads that read different files run at once.
Failures raise :class:`qfpsd.Error` (see ``qfpsd._errors``).
"""

import concurrent.futures as _futures
import os as _os

from . import _qfpsd
from ._errors import Error, FileError, FormatError, NoMemoryError

for _kind in (Error, FileError, FormatError, NoMemoryError):
    _kind.__module__ = __name__  # shown as qfpsd.Error, where users catch it
del _kind

__all__ = ["Error", "FileError", "FormatError", "NoMemoryError", "Layer", "info", "read",
           "layers", "render", "save", "convert", "render_png"]


def _path(path):
    # The extension takes the file system's bytes; the kernel wants UTF-8.
    return _os.fsencode(_os.fspath(path))


def info(path):
    """What the module tells about the document at ``path``, as a dict.

    The keys are those ``qfpsd info --json`` prints: format, width, height,
    bitsPerPixel (of the image :func:`read` returns), imageSize,
    compression, order, xResolution and yResolution (only when the document
    has a resolution), layerCount (non-empty layers), colorSpace (2 CMYK,
    3 Lab, 0 others), channelCount and status (1).  Besides them, "layers"
    lists the non-empty layers, as ``qfpsd layers`` does in its index: layer,
    recordIndex, name, left, top, width, height, bitsPerPixel, opacity
    (0..255), clipping (0 base, 1 clipped), blendMode (the 4-character key,
    e.g. "norm"), visible (None where the layer records cannot be read),
    status (1, or the module's status for a layer it refuses) and error
    (None, or why it was refused).  A refused layer has name, opacity,
    clipping and blendMode None; so has a layer without pixels.
    "iccProfile" is the document's ICC profile as bytes (None without one)
    and "iccDescription" its description (None where there is none or it
    cannot be read).

    Raises Error when the document cannot be described.
    """
    p = _path(path)
    fields = _qfpsd.describe(p)
    fields["iccProfile"] = _qfpsd.icc_profile(p)
    fields.setdefault("iccDescription", None)
    entries = []
    count = fields.get("layerCount", 0)
    hidden = _qfpsd.hidden_layers(p) if count > 0 else None
    # Each layer is its own load, which runs without the GIL: many layers
    # are described on several threads at once.
    threads = min(8, _os.cpu_count() or 1, count)
    if threads > 1:
        with _futures.ThreadPoolExecutor(threads) as pool:
            described = list(pool.map(lambda index: _layer_entry(p, index), range(count)))
    else:
        described = [_layer_entry(p, index) for index in range(count)]
    for entry in described:
        entry["visible"] = _visible(hidden, entry["recordIndex"])
        entries.append(entry)
    fields["layers"] = entries
    return fields


def _visible(hidden, record):
    if hidden is None or record is None or not 0 <= record < len(hidden):
        return None
    return not hidden[record]


def _layer_entry(p, index):
    entry = {"layer": index, "recordIndex": None, "name": None, "left": None, "top": None,
             "width": None, "height": None, "bitsPerPixel": None, "opacity": None,
             "clipping": None, "blendMode": None, "status": 1, "error": None}
    try:
        loaded = _qfpsd.load_layer(p, index, False, False)
    except Error as e:
        entry.update(status=e.status, error=e.words)
        try:
            described = _qfpsd.describe(p, layer=index)
        except Error:
            return entry
        entry.update(recordIndex=described.get("layerIndex"), left=described.get("left"),
                     top=described.get("top"), width=described["width"],
                     height=described["height"], bitsPerPixel=described["bitsPerPixel"])
        return entry
    for key in ("recordIndex", "name", "left", "top", "width", "height", "bitsPerPixel",
                "opacity", "clipping", "blendMode"):
        entry[key] = loaded[key]
    return entry


def read(path, *, layer=None, channel=None, mask=False, matte=False, to_srgb=False):
    """Decodes the document at ``path`` into a numpy array.

    Without arguments: the composite image, shaped (height, width,
    channels).  ``channel=N``: channel N alone, as grey (one channel).
    ``layer=N``: layer N alone (counting non-empty layers from 0), with
    alpha where it has transparency; with ``mask=True`` the result is a
    pair (pixels, mask), the mask being the layer's user mask as 8-bit grey
    or None when it has none.  A layer without pixels gives an array of
    size 0.

    uint8 for 1- and 8-bit documents, uint16 for 16- and 32-bit ones; palettes
    come as RGB, bitmaps as grey 0 or 255.  A transparent composite has
    alpha (grey documents too) and its colours are those before Photoshop
    blended them with white; ``matte=True`` keeps them as stored.
    ``to_srgb=True`` converts a grey or RGB composite from the document's
    colour profile to sRGB.  The array holds the rows the
    module delivered, without a copy, and keeps them alive itself.  Raises
    Error (FileError, FormatError) on failure.
    """
    if layer is not None and channel is not None:
        raise ValueError("read takes layer or channel, not both")
    if mask and layer is None:
        raise ValueError("mask=True needs layer=N")
    if (matte or to_srgb) and (layer is not None or channel is not None):
        raise ValueError("matte and to_srgb concern the composite, not a layer or channel")
    p = _path(path)
    if layer is None:
        return _qfpsd.load(p, channel=channel, matte=bool(matte), to_srgb=bool(to_srgb))
    if layer < 0:
        raise ValueError("layer must be 0 or more, not %d" % layer)
    loaded = _qfpsd.load_layer(p, layer, bool(mask), True)
    pixels = loaded["pixels"]
    if pixels is None:
        import numpy
        pixels = numpy.zeros((0, 0, 1), numpy.uint8)
    return (pixels, loaded["mask"]) if mask else pixels


class Layer:
    """One non-empty layer of a document, as :func:`layers` yields it.

    Position and size come from the module's description of the layer
    (fltInfo); name, opacity, clipping and blend_mode need a load, made the
    first time one of them is asked for.  ``visible`` comes from the layer
    records.  :meth:`pixels` and :meth:`mask` decode the layer each time
    they are called and keep nothing.
    """

    __slots__ = ("path", "index", "record_index", "left", "top", "width", "height",
                 "bits_per_pixel", "_attributes", "_hidden")

    def __init__(self, path, index, hidden=None):
        p = _path(path)
        described = _qfpsd.describe(p, layer=index)
        self.path = p
        #: The host's index: the position among the non-empty layers.
        self.index = index
        #: The layer record the module mapped the index onto.
        self.record_index = described.get("layerIndex")
        self.left = described.get("left", 0)
        self.top = described.get("top", 0)
        self.width = described["width"]
        self.height = described["height"]
        self.bits_per_pixel = described["bitsPerPixel"]
        self._attributes = None
        self._hidden = hidden

    def _attribute(self, key):
        if self._attributes is None:
            self._attributes = _qfpsd.load_layer(self.path, self.index, False, False)
        return self._attributes[key]

    @property
    def name(self):
        """The layer's name (str; None for a layer without pixels)."""
        return self._attribute("name")

    @property
    def opacity(self):
        """0 (transparent) to 255 (opaque)."""
        return self._attribute("opacity")

    @property
    def clipping(self):
        """0 for a base layer, 1 for a layer clipped to the one below."""
        return self._attribute("clipping")

    @property
    def blend_mode(self):
        """The 4-character blend-mode key as stored, e.g. "norm"."""
        return self._attribute("blendMode")

    @property
    def visible(self):
        """False for a hidden layer; None where the records cannot be read."""
        if self._hidden is None:
            self._hidden = _qfpsd.hidden_layers(self.path)
        return _visible(self._hidden, self.record_index)

    def pixels(self):
        """The layer's pixels, decoded now: see :func:`read` with layer=."""
        return read(self.path, layer=self.index)

    def mask(self):
        """The layer's user mask as 8-bit grey, decoded now, or None."""
        return read(self.path, layer=self.index, mask=True)[1]

    def __repr__(self):
        return "<qfpsd.Layer %d: %d x %d at (%d, %d)>" % (self.index, self.width, self.height,
                                                         self.left, self.top)


def layers(path):
    """Yields a :class:`Layer` for each non-empty layer of the document,
    bottom first.  Pixels are decoded only when asked for."""
    p = _path(path)
    count = _qfpsd.count_layers(p)
    hidden = _qfpsd.hidden_layers(p) if count > 0 else None
    for index in range(count):
        yield Layer(p, index, hidden)


def save(path, image, *, depth=24, resolution=72, layers=()):
    """Saves a uint8 array as a PSD document at ``path`` through the module.

    ``image`` is shaped (height, width) or (height, width, channels) with 1
    (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) channels.  ``depth`` is the
    document's bits per pixel: 24 RGB; 32 RGBA with the alpha kept (only
    with layers); 8 indexed (the grey ramp for grey, the exact colours when
    there are 256 or fewer, else a quantised palette); 1 bitmap (black where
    the luminance is below 128).  Below 32 bits the alpha is not saved.
    ``resolution`` is in dots per inch (1 to 65535).  ``layers`` is a
    sequence of (array, x, y, name) tuples (x, y and name optional), the
    first one the bottom layer; an array with alpha keeps it as the layer's
    transparency.  Layers need depth 24 or 32.

    Bad arguments raise TypeError or ValueError; a failed save raises Error
    and leaves no file.
    """
    _qfpsd.save(_path(path), image, int(depth), int(resolution), list(layers))


def convert(path, out, *, matte=False, to_srgb=False, level=6):
    """Writes the composite of the document at ``path`` to the PNG file
    ``out`` exactly as ``qfpsd load DOC OUT.png`` does (``matte``,
    ``to_srgb`` and ``level`` as --keep-matte, --to-srgb and --png-level:
    zlib's 0, stored, to 9, smallest); returns a dict with width, height,
    description (e.g. "8-bit RGB") and bytes (the file's size).

    The rows are written as they are loaded, under a temporary name beside
    ``out`` that replaces it once the file is complete: a failure raises
    Error and leaves what was at ``out`` as it was."""
    return _qfpsd.convert(_path(path), _os.fsencode(_os.fspath(out)), bool(matte), bool(to_srgb),
                          int(level))


def render(path, *, force=True, report=False, matte=False, to_srgb=False):
    """The document at ``path`` drawn from its layers (blend modes, opacity
    and fill, masks, clipping, groups), as ``qfpsd render`` draws it.

    With ``force`` (the default) it is drawn whenever the document has
    layers; without, only when the file says it stores no real composite.
    A drawn image is RGBA, or grey and alpha for grey documents, at the
    document's 8 or 16 bits; a document without layers, or in a mode the
    renderer does not take, gives its stored composite as :func:`read`
    does (``matte`` and ``to_srgb`` as there; a drawing is never blended
    with white).  With ``report=True`` the result is a pair (array, report), the
    report a dict: fromLayers, storesComposite, and skipped, a list of the
    layers left out or drawn without a part of them (recordIndex, name,
    reasons, why).  Raises Error on failure.
    """
    pixels, done = _qfpsd.render(_path(path), bool(force), bool(matte), bool(to_srgb))
    return (pixels, done) if report else pixels


def render_png(path, out, *, force=True, matte=False, to_srgb=False, level=6):
    """Writes :func:`render`'s picture to the PNG file ``out`` exactly as
    ``qfpsd render DOC OUT.png [--force] [--png-level LEVEL]`` does;
    returns the report of :func:`render` with width, height, description
    and bytes added.  Written as the rows are drawn, and put in place once
    complete, as :func:`convert` writes."""
    return _qfpsd.render_png(_path(path), _os.fsencode(_os.fspath(out)), bool(force), bool(matte),
                             bool(to_srgb), int(level))
