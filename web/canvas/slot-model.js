// The slot panel's model and its parameters: a model picker (web/lib/model-picker.js) for the
// fields shown, and what it holds.
import { ModelPicker } from '../lib/model-picker.js';

// A picker for `fields` ({model, parameters}); `capability()` answers the capability chosen in
// the panel, `edited()` is called on each change. `previous`, the picker shown before, stops.
export function slotModelPicker(previous, fields, capability, edited) {
  if (previous) previous.stop();
  return new ModelPicker({
    name: 'slot-model', capability, model: fields.model, parameters: fields.parameters, onChange: edited,
  });
}

// The parameters the form holds now; the stored ones while a field is refused.
export function pickedParameters(picker, fields) {
  const { values, errors } = picker.read();
  return Object.keys(errors).length ? fields.parameters || {} : values;
}

// Fails with the first refused parameter's sentence (shown beside its field too).
export function checkParameters(picker) {
  const refused = Object.values(picker.read().errors)[0];
  if (refused) throw new Error(`Nothing was saved: ${refused}`);
}
